/*
 * Checks how the program chooses a command from its first argument. The help words and an empty
 * argument list print the usage, version prints its text, and any other word is reported on
 * standard error before the usage. Each case runs the built program as a child and compares its
 * status and both streams exactly.
 */
#include <gtest/gtest.h>

#include "build_config.hpp"
#include "cli/usage.hpp"
#include "tests/support/run_cli.hpp"

namespace kelvo::test {
namespace {

// The full usage text, with the default server taken from the build configuration so the
// expectation follows whatever default is built in.
std::string expectedUsage() {
  return "kelvo - Expose local services through a secure tunnel\n"
         "\n"
         "Usage:\n"
         "  kelvo login   Save API token (only needed once)\n"
         "  kelvo up      Connect and expose local ports\n"
         "  kelvo down    Disconnect (one or all tunnels)\n"
         "  kelvo status  Show all active tunnels\n"
         "  kelvo logs    Show tunnel logs\n"
         "  kelvo logout  Remove saved token\n"
         "  kelvo version\n"
         "\n"
         "kelvo up flags:\n"
         "  --token  KEY     API key (or KELVO_TOKEN env)\n"
         "  --name   NAME    Service name (default: hostname)\n"
         "  --ports  PORTS   Comma-separated local ports (e.g. 8080,3000)\n"
         "  --server URL     API server (default: " +
         std::string(kDefaultServer) +
         ")\n"
         "  --bind   ADDR    Local bind address (default: 127.0.0.1)\n"
         "  --daemon, -d     Run in background\n"
         "\n"
         "kelvo down flags:\n"
         "  --name NAME      Stop a specific tunnel (default: stop all)\n"
         "  --all            Stop all tunnels\n"
         "\n"
         "Examples:\n"
         "  kelvo up --token mykey --ports 8080\n"
         "  kelvo up --token mykey --ports 3000 --name api --daemon\n"
         "  kelvo up --token mykey --ports 9090 --name metrics -d\n"
         "  kelvo status\n"
         "  kelvo down --name api\n"
         "  kelvo down --all\n";
}

TEST(Dispatch, HelpWordsAndNoArgumentPrintTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"help"}, 0}, {{"-h"}, 0}, {{"--help"}, 0}, {{}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = runCli(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, expectedUsage());
    EXPECT_EQ(result.err, "");
  }
}

TEST(Dispatch, VersionIgnoresFurtherArguments) {
  const auto result = runCli({"version", "extra", "--all"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string(kVersionText) + "\n");
  EXPECT_EQ(result.err, "");
}

TEST(Dispatch, UnknownWordsAreReportedOnStandardErrorWithTheUsage) {
  // Matching is exact and case-sensitive: "UP", "Version", an empty word and "--version" are all
  // unknown.
  for (const std::string word : {"UP", "", "Version", "--version"}) {
    SCOPED_TRACE(word);
    const auto result = runCli({word});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Unknown command: " + word + "\n\n");
    EXPECT_EQ(result.out, expectedUsage());
  }
}

TEST(Dispatch, StreamsInterleaveInTheOrderWritten) {
  CliOptions options;
  options.mergeStreams = true;
  // With both streams merged, the error line must come before the usage, so the unknown-word
  // message is written first.
  const auto result = runCli({"nope"}, options);
  EXPECT_EQ(result.out, "Unknown command: nope\n\n" + expectedUsage());
}

} // namespace
} // namespace kelvo::test
