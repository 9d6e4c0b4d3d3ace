#include "engine/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "cli/console.hpp"
#include "engine/teardown.hpp"
#include "state/paths.hpp"
#include "state/tunnel_state.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"
#include "util/signals.hpp"

namespace kelvo {

namespace {

constexpr std::chrono::seconds kGracePeriod{5};

SpawnOptions engineCommand(std::string_view ratholePath, std::string_view configPath) {
  SpawnOptions options;
  options.argv = {std::string(ratholePath), "--client", std::string(configPath)};
  return options;
}

Child startEngine(std::string_view ratholePath, const SpawnOptions& options) {
  auto child = spawnProcess(std::string(ratholePath), options);
  if (!child) {
    fatal("failed to start rathole: %s", child.error().message.c_str());
  }
  return std::move(*child);
}

void saveRecord(std::string_view name, std::string_view server, std::string_view token, std::string_view portsStr,
                pid_t pid) {
  tunnelState st;
  st.Server = server;
  st.Token = token;
  st.Name = name;
  st.Ports = portsStr;
  st.Pid = pid;
  saveState(name, st);
}

// The wait status of an engine whose pidfd has turned readable (so this does not block).
int collectExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return 0; // already collected elsewhere: nothing to report
    }
  }
  return status;
}

// SIGTERM, then up to the grace period for the engine to end, then SIGKILL. Further SIGINT or
// SIGTERM to the client stay pending in the signalfd, which is not watched here, so they can
// neither shorten the grace period nor stop the teardown that follows.
void stopEngine(const Child& engine) {
  (void)sendSignal(engine.pidfd, SIGTERM);
  if (waitForEvent(nullptr, engine.pidfd.get(), kGracePeriod) == Wake::Exit) {
    (void)collectExit(engine.pid); // whatever it says, it follows our own SIGTERM
    return;
  }
  (void)sendSignal(engine.pidfd, SIGKILL);
}

} // namespace

void cmdForegroundUp(std::string_view ratholePath, std::string_view configPath, std::string_view name,
                     std::string_view server, std::string_view token, std::string_view portsStr) {
  writeOut("  * Connecting...\n\n");
  const SpawnOptions options = engineCommand(ratholePath, configPath);
  // An inherited "ignore SIGCHLD" would have the kernel reap the engine before we see its status.
  ::signal(SIGCHLD, SIG_DFL);
  // Subscribed before the start, so a Ctrl+C while the engine starts waits for the loop below.
  SignalBlock signals;
  const Child engine = startEngine(ratholePath, options);
  saveRecord(name, server, token, portsStr, engine.pid);
  const std::string tunnel(name);
  printOut("  OK tunnel '%s' active (pid %d). Press Ctrl+C to disconnect.\n\n", tunnel.c_str(), engine.pid);

  if (waitForEvent(&signals, engine.pidfd.get(), std::nullopt) == Wake::Exit) {
    const std::string exit = describeExit(collectExit(engine.pid));
    if (!exit.empty()) {
      printErr("  rathole exited: %s\n", exit.c_str());
    }
  } else {
    const int signo = signals.take().value_or(SIGINT);
    printOut("\n  Received %s, shutting down...\n", describeSignal(signo).c_str());
    stopEngine(engine);
  }
  cleanup(name, server, token);
}

void cmdDaemonUp(std::string_view ratholePath, std::string_view configPath, std::string_view name,
                 std::string_view server, std::string_view token, std::string_view portsStr) {
  const std::string logPath = logPathFor(name);
  Fd logFile(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!logFile) {
    fatal("failed to create log file: %s", sysError("open", logPath, errno).message.c_str());
  }
  SpawnOptions options = engineCommand(ratholePath, configPath);
  options.outputFd = logFile.get();
  options.newSession = true;
  auto started = spawnProcess(std::string(ratholePath), options);
  if (!started) {
    logFile.reset();
    fatal("failed to start rathole: %s", started.error().message.c_str());
  }
  const pid_t pid = started->pid;
  // The engine keeps its own copies of the log; it is never waited for nor signalled from here.
  logFile.reset();
  started->pidfd.reset();
  saveRecord(name, server, token, portsStr, pid);
  const std::string tunnel(name);
  printOut("  OK tunnel '%s' running in background (pid %d)\n", tunnel.c_str(), pid);
  printOut("  Logs: kelvo logs --name %s\n", tunnel.c_str());
  printOut("  Stop: kelvo down --name %s\n\n", tunnel.c_str());
}

} // namespace kelvo
