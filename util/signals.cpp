/*
 * Routes SIGINT and SIGTERM through a signalfd. SignalBlock creates the descriptor and only then
 * blocks the signals, take() reads one pending signal without waiting, and waitForEvent polls that
 * descriptor together with a child's pidfd, working out the time left anew on each pass.
 */
#include "util/signals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace kelvo {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

} // namespace

SignalBlock::SignalBlock() {
  const sigset_t set = stopSignals();
  // The descriptor comes first: blocking without a way to read the signals would make the
  // process deaf to Ctrl+C.
  fd_ = Fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (fd_.valid()) {
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
  }
}

// The descriptor is non-blocking, so a read with nothing pending fails at once and gives nullopt;
// only a complete signalfd_siginfo record yields a signal number.
std::optional<int> SignalBlock::take() {
  if (!fd_.valid()) {
    return std::nullopt;
  }
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
      return static_cast<int>(info.ssi_signo);
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return std::nullopt;
  }
}

Wake waitForEvent(const SignalBlock* signals, int pidfd, std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so each retry after an interrupted poll waits only for the time
  // still left.
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  pollfd fds[2] = {
      {signals != nullptr ? signals->fd() : -1, POLLIN, 0}, // poll() skips a negative fd
      {pidfd, POLLIN, 0},
  };
  for (;;) {
    int waitMs = -1;
    if (deadline) {
      // Rounding up means 0.3 ms left waits 1 ms rather than 0, so poll does not spin; an overdue
      // deadline clamps to 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      waitMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    const int rc = ::poll(fds, 2, waitMs);
    if (rc < 0) {
      // Under memory pressure a short pause comes before the retry.
      if (errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue; // EINTR and friends: wait again for what is left
    }
    if (fds[0].revents != 0) {
      return Wake::Signal;
    }
    if (fds[1].revents != 0) {
      return Wake::Exit;
    }
    // poll may return with nothing ready before the deadline is truly reached; the loop then waits
    // again.
    if (deadline && Clock::now() >= *deadline) {
      return Wake::Timeout;
    }
  }
}

} // namespace kelvo
