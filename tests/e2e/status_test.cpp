/*
 * End-to-end checks of the status command against the fixture's fake tunnel service. Records
 * written into the state directory are listed with their liveness, server and ports, and the port
 * assignments the service reports for each name are added under them. The tests pin down that an
 * unknown name, a garbled or failing answer, an unreachable server or a reply slower than five
 * seconds drops only those port lines. They also check that having no records prints a single line
 * with no blank lines around it, and that one request is made per distinct server and token pair.
 */
#include <gtest/gtest.h>

#include "tests/e2e/command_fixture.hpp"

namespace kelvo::test {
namespace {

class Status : public CommandTest {};

// logs shares this case: with no record it prints the same single line.
TEST_F(Status, NoRecordsSaysSoWithoutBlankLines) {
  for (const char* command : {"status", "logs"}) {
    const auto result = kelvo({command});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "  No active tunnels.\n");
  }
}

TEST_F(Status, ListsRecordsWithLivenessAndTheServiceAssignments) {
  service.addRegistration("api", {80, 12345});
  writeRecord({service.url(), "tok", "api", "80, 12345", 0});
  writeRecord({service.url(), "", "no-token", "9000", -3});
  writeRecord({"", "tok", "no-server", "9001", 0});
  // The extra argument changes neither the output nor the exit status.
  const auto result = kelvo({"status", "--ignored"});
  EXPECT_EQ(result.status, 0);
  // Records come out sorted by name: written as api, no-token, no-server, they print as api,
  // no-server, no-token. Pids of 0 and -3 both show as disconnected. Only api, which has both a
  // server and a token, gets assignment lines, padded so the arrows line up.
  EXPECT_EQ(result.out, "\n"
                        "  api  (disconnected, pid 0)\n"
                        "    server: " + service.url() + "\n"
                        "    ports:  80, 12345\n"
                        "    localhost:80    -> remote:20080  https://api-80.tunnel.test\n"
                        "    localhost:12345 -> remote:32345  https://api-12345.tunnel.test\n"
                        "\n"
                        "  no-server  (disconnected, pid 0)\n"
                        "    server: \n"
                        "    ports:  9001\n"
                        "\n"
                        "  no-token  (disconnected, pid -3)\n"
                        "    server: " + service.url() + "\n"
                        "    ports:  9000\n"
                        "\n");
  // Only api's record has both a server and a token, so exactly one lookup is sent.
  EXPECT_EQ(service.count("GET"), 1u);
}

TEST_F(Status, PrintsNoPortLinesWhenTheServiceFailsOrDoesNotKnowTheTunnel) {
  writeRecord({service.url(), "tok", "gone", "80", 0});
  // The record's own lines do not depend on the service; only the assignment lines would.
  const std::string expected = "\n  gone  (disconnected, pid 0)\n    server: " + service.url() + "\n    ports:  80\n\n";
  struct Case {
    const char* what;
    ScriptedAnswer answer;
  } cases[] = {
      {"unknown name", {200, "[]"}},
      {"garbage", {200, "<html>"}},
      {"object", {401, R"({"error":"unauthorized"})"}},
      {"server error", {500, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case replaces the listing answer, and none of them may print anything to stderr.
    service.script("GET /v1/services", c.answer);
    const auto result = kelvo({"status"});
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
  }
  // Writing a record under the same name replaces the earlier one, this time pointing at a
  // loopback port where connecting fails.
  writeRecord({"http://127.0.0.1:1", "tok", "gone", "80", 0}); // nothing listens there
  const auto unreachable = kelvo({"status"});
  EXPECT_EQ(unreachable.out, "\n  gone  (disconnected, pid 0)\n    server: http://127.0.0.1:1\n    ports:  80\n\n");
}

// The 6500 ms delay exceeds the five-second limit, so the lookup is abandoned and the record
// prints without port lines, still with exit status 0.
TEST_F(Status, GivesUpOnAServiceThatDoesNotAnswerWithinFiveSeconds) {
  service.addRegistration("slow", {80});
  writeRecord({service.url(), "tok", "slow", "80", 0});
  service.setDelay(std::chrono::milliseconds(6500));
  const auto result = kelvo({"status"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "\n  slow  (disconnected, pid 0)\n    server: " + service.url() + "\n    ports:  80\n\n");
}

// Three records share one service and token and a fourth uses another token, so two GETs in all.
// The check on c shows that one shared answer is matched to each record by name.
TEST_F(Status, QueriesEachServiceAndTokenOnceForManyRecords) {
  for (const char* name : {"a", "b", "c"}) {
    service.addRegistration(name, {8080});
    writeRecord({service.url(), "same-token", name, "8080", 0});
  }
  writeRecord({service.url(), "other-token", "d", "8080", 0});
  const auto result = kelvo({"status"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("  c  (disconnected, pid 0)\n    server: " + service.url() +
                            "\n    ports:  8080\n    localhost:8080  -> remote:28080  https://c-8080.tunnel.test\n"),
            std::string::npos);
  EXPECT_EQ(service.count("GET"), 2u);
}

} // namespace
} // namespace kelvo::test
