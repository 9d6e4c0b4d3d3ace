#pragma once

#include <signal.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "util/fs.hpp"

// Helpers for tests that run the fake engine, directly or through the run driver.
namespace kelvo::test {

inline const std::string kFakeEngine = std::string(KELVO_FAKE_ENGINE_DIR) + "/rathole";

// One start of the fake engine, as it recorded itself in KELVO_FAKE_ENGINE_RECORD.
struct EngineStart {
  pid_t pid = 0;
  std::vector<std::string> args;
  bool sessionLeader = false;
  bool stdinNull = false;
  std::vector<int> fds; // open descriptors above 2
};

inline std::vector<EngineStart> readEngineStarts(const std::string& path) {
  std::vector<EngineStart> starts;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line);
    starts.push_back({j.at("pid").get<pid_t>(), j.at("args").get<std::vector<std::string>>(),
                      j.at("session_leader").get<bool>(), j.at("stdin_null").get<bool>(),
                      j.at("fds").get<std::vector<int>>()});
  }
  return starts;
}

// True when the process has ended: no such process, or a zombie nobody has collected yet.
inline bool processEnded(pid_t pid) {
  if (::kill(pid, 0) != 0) {
    return errno == ESRCH;
  }
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const size_t close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

inline bool waitUntilEnded(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!processEnded(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

} // namespace kelvo::test
