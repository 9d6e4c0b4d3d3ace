/*
 * Starts child processes with posix_spawn and tracks them through pidfds. spawnProcess fills spawn
 * attributes (empty mask, default dispositions, optional new session) and file actions (stdin from
 * /dev/null, optional output descriptor, closing everything from 3 up), spawns, then opens a pidfd
 * and kills and reaps the child if that fails. runCapture resolves the program with findInPath,
 * spawns it writing into a close-on-exec pipe, reads that pipe to end of file and then reaps the
 * child with waitpid. The remaining functions turn wait statuses into text and signal a process
 * through its pidfd.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36 declares these without C linkage markers.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util/fs.hpp"

extern char** environ;

namespace kelvo {

namespace {

// posix_spawn attributes and file actions, released on every way out.
class SpawnSetup {
public:
  // Each init is paired with a destroy in the destructor; copying is deleted so each pair is
  // destroyed exactly once.
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
};

// The pointers refer into the strings of `argv`, so the result is usable only while `argv` lives
// unchanged; the final nullptr ends the list as exec requires.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& arg : argv) {
    out.push_back(const_cast<char*>(arg.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

} // namespace

std::optional<std::string> findInPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) {
    return std::nullopt;
  }
  std::string_view dirs = path;
  // Each pass checks the entry before the next ':'; substr(0, npos) takes the whole remainder for
  // the last entry. For PATH "/usr/bin::bin" only /usr/bin is tried, since the empty and relative
  // entries are skipped.
  while (true) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      const std::string candidate = std::string(dir) + "/" + std::string(name);
      struct stat st {};
      // stat follows symlinks, and directories are excluded because access(X_OK) also succeeds on
      // a searchable directory.
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    dirs.remove_prefix(colon + 1);
  }
}

Result<Child> spawnProcess(const std::string& path, const SpawnOptions& options) {
  SpawnSetup setup;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  // The signal mask and ignored dispositions survive exec, so the child would otherwise inherit,
  // for example, SIGINT and SIGTERM blocked by SignalBlock.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  ::posix_spawnattr_setflags(setup.attr(), flags);
  ::posix_spawnattr_setsigmask(setup.attr(), &empty);
  ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);

  ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // File actions run in order, so the closefrom below runs after these dup2 calls and removes only
  // the original outputFd, not descriptors 1 and 2.
  if (options.outputFd >= 0) {
    ::posix_spawn_file_actions_adddup2(setup.actions(), options.outputFd, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(setup.actions(), options.outputFd, STDERR_FILENO);
  }
  // Whatever a library left open without close-on-exec stays with us.
  ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);

  auto argv = cArgs(options.argv);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value, not errno, which is why rc is what
  // reaches sysError.
  const int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) {
    return std::unexpected(sysError("exec", path, rc));
  }
  // The child is not reaped before this, so its pid cannot have been reused yet.
  Child child;
  child.pid = pid;
  child.pidfd = Fd(::pidfd_open(pid, 0));
  if (!child.pidfd) {
    // Without a pidfd the child could be neither waited for nor signalled safely: take it back.
    const int err = errno;
    ::kill(pid, SIGKILL);
    // Reaping after SIGKILL leaves no zombie behind; waitpid is repeated only when interrupted.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(sysError("pidfd_open", path, err));
  }
  return child;
}

Result<Captured> runCapture(const std::vector<std::string>& argv) {
  const auto path = findInPath(argv.at(0));
  if (!path) {
    return fail("exec: \"" + argv.at(0) + "\": executable file not found in $PATH");
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(sysError("pipe", argv.at(0), errno));
  }
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  SpawnOptions options;
  options.argv = argv;
  options.outputFd = writeEnd.get();
  auto child = spawnProcess(*path, options);
  // The parent's copy of the write end must be closed before reading; while any writer remains
  // open, read never returns 0 and the loop below would not end.
  writeEnd.reset();
  if (!child) {
    return std::unexpected(child.error());
  }
  Captured captured;
  char buf[4096];
  // Reads until end of file (0) or an error other than EINTR, which is retried.
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    captured.output.append(buf, static_cast<size_t>(n));
  }
  // Waits only after the pipe is drained; waitStatus keeps the raw status for describeExit.
  while (::waitpid(child->pid, &captured.waitStatus, 0) < 0 && errno == EINTR) {
  }
  return captured;
}

std::string describeSignal(int signo) {
  // Indexed by signal number; slot 0 is never read because of the range check below.
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (signo >= 1 && signo <= 31) {
    return kNames[signo];
  }
  return "signal " + std::to_string(signo);
}

std::string describeExit(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    const int code = WEXITSTATUS(waitStatus);
    // A clean exit yields the empty string, so callers can test for success with empty().
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(waitStatus)) {
    std::string text = "signal: " + describeSignal(WTERMSIG(waitStatus));
    if (WCOREDUMP(waitStatus)) {
      text += " (core dumped)";
    }
    return text;
  }
  // Neither exited nor killed by a signal: the raw status number is printed.
  return "exit status " + std::to_string(waitStatus);
}

Fd openPidfd(pid_t pid) {
  // Non-positive values are refused before pidfd_open and give an invalid Fd.
  if (pid <= 0) {
    return Fd();
  }
  return Fd(::pidfd_open(pid, 0));
}

bool sendSignal(const Fd& pidfd, int signo) {
  // The validity check short-circuits, so an invalid descriptor is never handed to the kernel.
  return pidfd.valid() && ::pidfd_send_signal(pidfd.get(), signo, nullptr, 0) == 0;
}

} // namespace kelvo
