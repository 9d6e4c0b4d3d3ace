#include "engine/teardown.hpp"

#include <signal.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include "cli/console.hpp"
#include "service/client.hpp"
#include "state/paths.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

namespace kelvo {

namespace {

// True when a NUL-separated argument list holds "--client" directly followed by `config`.
bool runsConfig(std::string_view cmdline, std::string_view config) {
  std::string_view previous;
  while (!cmdline.empty()) {
    const size_t end = cmdline.find('\0');
    const std::string_view arg = cmdline.substr(0, end);
    if (previous == "--client" && arg == config) {
      return true;
    }
    previous = arg;
    if (end == std::string_view::npos) {
      break;
    }
    cmdline.remove_prefix(end + 1);
  }
  return false;
}

// A pidfd for the recorded engine of tunnel `name`, or an invalid Fd when `pid` does not run it.
// The pidfd is opened before the argument list is read: if the process ends and its pid is
// reused in between, the list read may be the newcomer's, but every later signal through this
// pidfd then fails, so a check that passed and a signal that succeeded are about one process.
Fd openEngine(int64_t pid, std::string_view name) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
    return Fd();
  }
  Fd pidfd = openPidfd(static_cast<pid_t>(pid));
  if (!pidfd) {
    return Fd();
  }
  // A process that has ended (a zombie included) has an empty list and is no engine.
  const auto cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline || !runsConfig(*cmdline, configPathFor(name))) {
    return Fd();
  }
  return pidfd;
}

} // namespace

bool processExists(int64_t pid, std::string_view name) {
  const Fd engine = openEngine(pid, name);
  return sendSignal(engine, 0);
}

void stopTunnel(const tunnelState& st) {
  const Fd engine = openEngine(st.Pid, st.Name);
  if (sendSignal(engine, SIGTERM)) {
    printOut("  * Stopped '%s' (pid %d)\n", st.Name.c_str(), static_cast<int>(st.Pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  cleanup(st.Name, st.Server, st.Token);
}

void cleanup(std::string_view name, std::string_view server, std::string_view token) {
  const std::string tunnel(name);
  printOut("  * Deregistering '%s'... ", tunnel.c_str());
  if (auto done = deregister(server, token, name); done) {
    writeOut("ok\n");
  } else {
    printOut("FAIL (%s)\n", done.error().message.c_str());
  }
  (void)removeFile(configPathFor(name));
  (void)removeFile(statePathFor(name));
  (void)removeFile(logPathFor(name));
  printOut("  OK '%s' down.\n\n", tunnel.c_str());
}

} // namespace kelvo
