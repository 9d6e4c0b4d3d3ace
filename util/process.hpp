#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace kelvo {

// The first match for `name` in the directories of PATH, in order: an entry that is not a
// directory and that the user may execute. Relative and empty PATH entries do not count.
std::optional<std::string> findInPath(std::string_view name);

struct SpawnOptions {
  std::vector<std::string> argv; // argv[0] included
  int outputFd = -1;             // when >= 0, becomes the child's stdout and stderr
  bool newSession = false;       // child leads a new session (no controlling terminal)
};

// A started child: its pid and a pidfd that refers to exactly that process, so waits and
// signals can never reach a process that later gets the same pid.
struct Child {
  pid_t pid = -1;
  Fd pidfd;
};

// Starts `path` with stdin from /dev/null, the parent's environment and working directory, an
// empty signal mask and default SIGINT/SIGTERM/SIGPIPE. Descriptors of the parent are not
// inherited (everything is opened close-on-exec) except those named in `options`.
Result<Child> spawnProcess(const std::string& path, const SpawnOptions& options);

struct Captured {
  std::string output; // stdout and stderr together, in the order written
  int waitStatus = 0; // as from waitpid
};

// Runs a program found through PATH to completion with stdin from /dev/null, capturing its
// stdout and stderr through one pipe. Fails when the program cannot be found or started.
Result<Captured> runCapture(const std::vector<std::string>& argv);

// The description of a signal by number ("interrupt", "terminated", ...; "signal N" otherwise).
std::string describeSignal(int signo);

// "" for exit status 0; "exit status N"; "signal: DESC" with " (core dumped)" when it applies.
std::string describeExit(int waitStatus);

// Opens a pidfd for `pid`; an invalid Fd when there is no such process or it cannot be opened.
Fd openPidfd(pid_t pid);

// Sends `signo` through a pidfd. False when the process is gone or the send is refused.
bool sendSignal(const Fd& pidfd, int signo);

} // namespace kelvo
