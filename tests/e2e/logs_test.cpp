/*
 * End-to-end checks of the logs command through the CommandTest fixture. Each test writes records
 * or log files into the state directory, runs the client and compares its exact output. Together
 * the tests pin down three things: which newline-separated pieces of the log are printed, how the
 * tunnel is picked (by --name or by the only record), and that a log that cannot be read counts as
 * no log.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/e2e/command_fixture.hpp"

namespace kelvo::test {
namespace {

class Logs : public CommandTest {};

// Builds "line N\n" for each N from `from` to `to` inclusive; numberedLines(1, 3) gives three
// terminated lines.
std::string numberedLines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    out += "line " + std::to_string(i) + "\n";
  }
  return out;
}

TEST_F(Logs, PrintsTheLastFiftyPieces) {
  struct Case {
    const char* what;
    std::string log;
    std::string out;
  } cases[] = {
      {"empty log", "", "\n"},
      {"no final newline", "a\nb", "a\nb\n"},
      {"final newline counts as an empty piece", numberedLines(1, 3), numberedLines(1, 3) + "\n"},
      {"fifty terminated lines lose the first", numberedLines(1, 50), numberedLines(2, 50) + "\n"},
      {"fifty pieces print whole", numberedLines(1, 49) + "line 50", numberedLines(1, 50)},
      {"long log", numberedLines(1, 100000), numberedLines(99952, 100000) + "\n"},
      {"carriage returns stay", "a\r\nb\r\n", "a\r\nb\r\n\n"},
      {"only newlines", std::string(60, '\n'), std::string(50, '\n')},
  };
  // A single record named web makes web the only tunnel, so a bare logs reads web.log.
  writeRecord({service.url(), "tok", "web", "80", 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeText(stateDir() + "/web.log", c.log);
    const auto result = kelvo({"logs"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
  }
}

TEST_F(Logs, ChoosesTheTunnelByFlagOrOnlyRecord) {
  writeText(stateDir() + "/my-app.log", "hello\n");
  // --name is normalised before the file is looked up, so My_App and my.app both reach my-app.log,
  // and the flag wins over KELVO_NAME.
  EXPECT_EQ(kelvo({"logs", "--name", "My_App"}).out, "hello\n\n");
  EXPECT_EQ(kelvo({"logs", "--name", "other"}).out, "  No logs for 'other'.\n");
  EXPECT_EQ(kelvo({"logs", "--name", "my.app"}, {{"KELVO_NAME", "x"}}).out, "hello\n\n");

  writeRecord({service.url(), "tok", "My.App", "80", 0}); // a record's name is normalised too
  EXPECT_EQ(kelvo({"logs"}).out, "hello\n\n");
  // --name with no value behaves like no flag and falls back to the only record.
  EXPECT_EQ(kelvo({"logs", "--name"}).out, "hello\n\n");

  // With two records and no flag the command lists the names as stored instead of choosing; b has
  // a record but no log file.
  writeRecord({service.url(), "tok", "b", "80", 0});
  EXPECT_EQ(kelvo({"logs"}).out, "  Multiple tunnels \xE2\x80\x94 specify --name:\n"
                                 "    kelvo logs --name My.App\n"
                                 "    kelvo logs --name b\n");
  EXPECT_EQ(kelvo({"logs", "--name", "b"}).out, "  No logs for 'b'.\n");
}

TEST_F(Logs, ALogThatCannotBeReadIsNoLog) {
  // A directory sits where the log file would be, so reading it fails, and the command reports no
  // logs rather than an error.
  ASSERT_EQ(::mkdir(stateDir().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((stateDir() + "/dir.log").c_str(), 0700), 0);
  EXPECT_EQ(kelvo({"logs", "--name", "dir"}).out, "  No logs for 'dir'.\n");
}

} // namespace
} // namespace kelvo::test
