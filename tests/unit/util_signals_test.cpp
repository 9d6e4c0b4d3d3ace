#include "util/signals.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <set>

#include "util/process.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

// The block is meant to last for the process; give the test runner its signals back.
struct Unblock {
  ~Unblock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  }
};

TEST(SignalBlock, QueuesSignalsWithoutActingOnThemAndMergesRepeats) {
  Unblock unblock;
  SignalBlock signals;
  ASSERT_TRUE(signals.valid());
  EXPECT_FALSE(signals.take());
  ::raise(SIGTERM); // would end the test process if it were not blocked
  ::raise(SIGTERM);
  ::raise(SIGINT);
  EXPECT_EQ(waitForEvent(&signals, -1, 0ms), Wake::Signal);
  std::set<int> taken;
  while (auto signo = signals.take()) {
    taken.insert(*signo);
  }
  EXPECT_EQ(taken, (std::set<int>{SIGINT, SIGTERM}));
  EXPECT_EQ(waitForEvent(&signals, -1, 0ms), Wake::Timeout);
}

TEST(WaitForEvent, SeesTimeoutThenExitAndPrefersAPendingSignal) {
  Unblock unblock;
  SignalBlock signals;
  SpawnOptions options;
  options.argv = {"sleep", "0.3"};
  auto child = spawnProcess(findInPath("sleep").value(), options);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(waitForEvent(&signals, child->pidfd.get(), 10ms), Wake::Timeout);
  EXPECT_EQ(waitForEvent(&signals, child->pidfd.get(), 10s), Wake::Exit);
  ::raise(SIGINT);
  EXPECT_EQ(waitForEvent(&signals, child->pidfd.get(), std::nullopt), Wake::Signal);
  EXPECT_EQ(signals.take(), SIGINT);
  EXPECT_EQ(waitForEvent(nullptr, child->pidfd.get(), std::nullopt), Wake::Exit);
  ::waitpid(child->pid, nullptr, 0);
}

} // namespace
} // namespace kelvo
