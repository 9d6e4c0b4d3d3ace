#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::test {

struct CliResult {
  std::string out;    // standard output (both streams when `mergeStreams` was set)
  std::string err;    // standard error
  int status = -1;    // exit status; 128 + N when killed by signal N
};

struct CliOptions {
  std::vector<std::pair<std::string, std::string>> env; // set or override (an empty value sets it empty)
  std::vector<std::string> unsetEnv;
  std::optional<std::string> stdinText;                  // standard input; /dev/null when absent
  bool fakeEngineOnPath = true;                          // put the fake "rathole" first on PATH
  bool mergeStreams = false;                             // one pipe for both streams, in write order
  std::string cwd;                                       // working directory; inherited when empty
  std::string program;                                   // the binary; the built kelvo when empty
};

// A running program (the built kelvo by default) in a process group of its own, with its output
// collected in the background.
class CliProcess {
public:
  CliProcess(const std::vector<std::string>& args, const CliOptions& options = {});
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  pid_t pid() const;
  // Sends a signal to the process itself, or to its whole group as a terminal's Ctrl+C would.
  void signal(int signo);
  void signalGroup(int signo);

  // Waits until standard output (or standard error) contains `needle`; false on timeout.
  bool waitForOut(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForErr(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::string out() const;
  std::string err() const;

  // Waits for the end (killing the process when `timeout` passes) and returns what it printed.
  CliResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  struct State; // shared with the reader thread

private:
  std::unique_ptr<State> state_;
};

// Runs the program to its end (30 s at most) and returns its output and exit status.
CliResult runCli(const std::vector<std::string>& args, const CliOptions& options = {});

} // namespace kelvo::test
