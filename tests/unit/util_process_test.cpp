#include "util/process.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

// Wait statuses as the kernel builds them.
constexpr int exited(int code) {
  return code << 8;
}
constexpr int killedBy(int signo, bool core = false) {
  return signo | (core ? 0x80 : 0);
}

TEST(DescribeExit, NamesStatusSignalAndCoreDump) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {exited(0), ""},
      {exited(1), "exit status 1"},
      {exited(255), "exit status 255"},
      {killedBy(15), "signal: terminated"},
      {killedBy(9), "signal: killed"},
      {killedBy(6, true), "signal: aborted (core dumped)"},
      {killedBy(11, true), "signal: segmentation fault (core dumped)"},
      {killedBy(34), "signal: signal 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(describeExit(c.status), c.text);
  }
}

TEST(DescribeSignal, UsesTheFixedTableAndNumbersOutsideIt) {
  const char* const names[] = {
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
  for (int signo = 1; signo <= 31; ++signo) {
    EXPECT_EQ(describeSignal(signo), names[signo - 1]) << signo;
  }
  EXPECT_EQ(describeSignal(0), "signal 0");
  EXPECT_EQ(describeSignal(32), "signal 32");
  EXPECT_EQ(describeSignal(64), "signal 64");
}

} // namespace
} // namespace kelvo
