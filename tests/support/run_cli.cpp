/*
 * Spawns the program under test in its own process group, with piped standard streams and a
 * controlled environment, and collects its output on a reader thread. The constructor builds the
 * pipes and spawn attributes and then passes the parent ends to readLoop. readLoop polls them,
 * feeds any stdin text, appends output to State under its mutex and notifies `changed`, which
 * waitForOut, waitForErr and wait block on. wait reaps the child by polling waitpid and then gives
 * the reader up to 200 ms to reach end of output. The destructor kills a child that was never
 * waited for, wakes the reader through the stop pipe and joins it.
 */
#include "tests/support/run_cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace kelvo::test {

struct CliProcess::State {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
  int inFd = -1;
  int stopRead = -1;  // readable once the owner stops waiting for output
  int stopWrite = -1;
  std::string stdinText;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  std::string err;
  bool eof = false;
  std::thread reader;
  // Set by wait(); once it holds a value, the destructor no longer kills or reaps the pid.
  std::optional<int> waitStatus;
};

namespace {

// The order sets precedence. Proxy settings override the inherited environment; unsetEnv is
// applied before options.env, so a name in both lists ends up set; PATH is prefixed last.
// Inherited entries without '=' are dropped, and the map emits names in sorted order.
std::vector<std::string> buildEnv(const CliOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  // Nothing a test starts may leave the machine: any request that is not for a loopback address
  // goes to a proxy port where nothing listens, and fails at once.
  vars["https_proxy"] = vars["http_proxy"] = vars["HTTPS_PROXY"] = vars["HTTP_PROXY"] = "http://127.0.0.1:9";
  vars["no_proxy"] = vars["NO_PROXY"] = "127.0.0.1,localhost";
  vars.erase("ALL_PROXY");
  vars.erase("all_proxy");
  for (const auto& name : options.unsetEnv) {
    vars.erase(name);
  }
  for (const auto& [name, value] : options.env) {
    vars[name] = value;
  }
  if (options.fakeEngineOnPath) {
    // With the fake engine's directory first, a PATH lookup for "rathole" finds the fake engine
    // before any installed one.
    const std::string path = vars.count("PATH") ? vars["PATH"] : "/usr/bin:/bin";
    vars["PATH"] = std::string(KELVO_FAKE_ENGINE_DIR) + ":" + path;
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : vars) {
    env.push_back(name + "=" + value);
  }
  return env;
}

// The pointers aim into `strings`, which must stay alive and unchanged until the spawn. The
// trailing null ends the argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

void readLoop(CliProcess::State* st) {
  std::string stdinLeft = st->stdinText;
  while (true) {
    pollfd fds[4];
    nfds_t n = 0;
    if (st->outFd >= 0) fds[n++] = {st->outFd, POLLIN, 0};
    if (st->errFd >= 0) fds[n++] = {st->errFd, POLLIN, 0};
    if (st->inFd >= 0) fds[n++] = {st->inFd, POLLOUT, 0};
    // The loop ends once all three stream descriptors are closed. The stop pipe alone never keeps
    // it running.
    if (n == 0) break;
    fds[n++] = {st->stopRead, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop pipe is always last. When it is readable, the loop leaves at once and drops any
    // output still unread.
    if (fds[n - 1].revents != 0) break;
    for (nfds_t i = 0; i + 1 < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == st->inFd) {
        // A write may be partial, so the rest stays in stdinLeft. The pipe is closed after the
        // last byte or on error, so the child sees end of input.
        const ssize_t w = ::write(st->inFd, stdinLeft.data(), stdinLeft.size());
        if (w > 0) stdinLeft.erase(0, static_cast<size_t>(w));
        if (w < 0 || stdinLeft.empty()) {
          ::close(st->inFd);
          st->inFd = -1;
        }
        continue;
      }
      char buf[8192];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      std::lock_guard lock(st->mutex);
      // r <= 0 is end of file or an error. Clearing the field keeps that descriptor out of the
      // next poll. With mergeStreams the child never gets the error pipe, so errFd reaches end of
      // file at once.
      if (r <= 0) {
        ::close(fds[i].fd);
        (fds[i].fd == st->outFd ? st->outFd : st->errFd) = -1;
      } else {
        (fds[i].fd == st->outFd ? st->out : st->err).append(buf, static_cast<size_t>(r));
      }
      st->changed.notify_all();
    }
  }
  for (int* fd : {&st->outFd, &st->errFd, &st->inFd}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
  std::lock_guard lock(st->mutex);
  // eof is set only after every descriptor is closed, so waiters that see it know no more output
  // will come.
  st->eof = true;
  st->changed.notify_all();
}

} // namespace

// Every pipe is O_CLOEXEC, so the child keeps only the dup2'd copies on descriptors 0 to 2. An
// early failure returns with pid -1 and no reader thread.
CliProcess::CliProcess(const std::vector<std::string>& args, const CliOptions& options)
    : state_(std::make_unique<State>()) {
  int stopPipe[2];
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  state_->stopRead = stopPipe[0];
  state_->stopWrite = stopPipe[1];
  int outPipe[2];
  int errPipe[2];
  int inPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // A stdinText, even an empty one, gives the child a pipe that is closed once written. Without
  // one, stdin is /dev/null.
  if (options.stdinText) {
    if (::pipe2(inPipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    ::posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, options.mergeStreams ? outPipe[1] : errPipe[1], 2);
  if (!options.cwd.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and with default handling for SIGINT, SIGTERM and
  // SIGPIPE, whatever this process has blocked or ignored. A process group of 0 makes the child
  // lead a new group whose id is its pid.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv;
  // posix_spawn does no PATH search, so the program must be a path.
  argv.push_back(options.program.empty() ? std::string(KELVO_BIN) : options.program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = buildEnv(options);
  auto argp = pointers(argv);
  auto envp = pointers(env);
  // After the spawn, the parent closes the child's pipe ends, so the reader sees end of file once
  // the child and its descendants close theirs.
  const int rc = ::posix_spawn(&state_->pid, argv[0].c_str(), &actions, &attr, argp.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    // The reader still starts after a failed spawn; the write ends are closed, so it reaches end
    // of file and out() and err() stay empty.
    state_->pid = -1;
  }
  state_->outFd = outPipe[0];
  state_->errFd = errPipe[0];
  state_->inFd = inPipe[1];
  state_->stdinText = options.stdinText.value_or("");
  if (state_->inFd >= 0 && state_->stdinText.empty()) {
    ::close(state_->inFd);
    state_->inFd = -1;
  }
  // The reader gets a raw pointer; State outlives the thread because the destructor joins it.
  state_->reader = std::thread(readLoop, state_.get());
}

CliProcess::~CliProcess() {
  // The group is killed so that children go too, and the pid is killed as well. The reap stops the
  // child from lingering as a zombie.
  if (state_->pid > 0 && !state_->waitStatus) {
    ::kill(-state_->pid, SIGKILL);
    ::kill(state_->pid, SIGKILL);
    int status = 0;
    ::waitpid(state_->pid, &status, 0);
  }
  if (state_->reader.joinable()) {
    (void)!::write(state_->stopWrite, "x", 1);
    state_->reader.join();
  }
  ::close(state_->stopRead);
  ::close(state_->stopWrite);
}

pid_t CliProcess::pid() const {
  return state_->pid;
}

// Reaches only the child; signalGroup below also reaches processes it started in its group.
void CliProcess::signal(int signo) {
  ::kill(state_->pid, signo);
}

void CliProcess::signalGroup(int signo) {
  ::kill(-state_->pid, signo);
}

bool CliProcess::waitForOut(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // The predicate also ends the wait at end of output, so the final find then reports whether the
  // text ever appeared.
  return state_->changed.wait_for(lock, timeout, [&] {
    return state_->out.find(needle) != std::string::npos || state_->eof;
  }) && state_->out.find(needle) != std::string::npos;
}

bool CliProcess::waitForErr(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return state_->err.find(needle) != std::string::npos || state_->eof;
  }) && state_->err.find(needle) != std::string::npos;
}

std::string CliProcess::out() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

std::string CliProcess::err() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

CliResult CliProcess::wait(std::chrono::milliseconds timeout) {
  CliResult result;
  // A process that never started gives a default-constructed result.
  if (state_->pid <= 0) {
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    // waitpid has no timeout of its own, so it is polled with WNOHANG every 5 ms until the
    // deadline.
    const pid_t done = ::waitpid(state_->pid, &status, WNOHANG);
    if (done == state_->pid) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "process did not end in time; killing it";
      ::kill(-state_->pid, SIGKILL);
      ::kill(state_->pid, SIGKILL);
      ::waitpid(state_->pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state_->waitStatus = status;
  // Output may still be held by grandchildren (a background engine); do not wait for their end.
  {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return state_->eof; });
  }
  result.out = out();
  result.err = err();
  // A death by signal is reported the way shells do: 128 plus the signal number, so SIGTERM gives
  // 143.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The process has been reaped by wait(), so the destructor only stops the reader thread.
CliResult runCli(const std::vector<std::string>& args, const CliOptions& options) {
  CliProcess process(args, options);
  return process.wait();
}

} // namespace kelvo::test
