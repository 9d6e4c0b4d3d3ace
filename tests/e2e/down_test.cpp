/*
 * End-to-end tests of `down`: which tunnels it picks from the records, what it prints, and that it
 * deregisters each tunnel with the fake service and removes its three files. Records carry pid 0,
 * so no engine is signalled and only deregistration and file removal run.
 */
#include <gtest/gtest.h>

#include "tests/e2e/command_fixture.hpp"
#include "util/fs.hpp"

namespace kelvo::test {
namespace {

class Down : public CommandTest {
protected:
  // A record of a tunnel whose engine is gone, registered with the fake service.
  void addTunnel(const std::string& name, const std::string& ports = "80") {
    service.addRegistration(name, {80});
    // Pid 0 marks the engine as gone, so `down` skips the signal and goes straight to cleanup.
    writeRecord({service.url(), "tok", name, ports, 0});
    writeText(stateDir() + "/" + name + ".client.toml", "config");
    writeText(stateDir() + "/" + name + ".log", "log");
  }

  // The exact output of one successful teardown; no stop line appears because no engine runs.
  static std::string teardown(const std::string& name) {
    return "  * Deregistering '" + name + "'... ok\n  OK '" + name + "' down.\n\n";
  }

  bool hasFiles(const std::string& name) const {
    for (const char* suffix : {".state.json", ".client.toml", ".log"}) {
      if (pathExists(stateDir() + "/" + name + suffix)) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(Down, WithoutRecords) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"down"}, 1, "", "  ERROR: no active tunnels\n"},
      {{"down", "--all"}, 0, "  No active tunnels.\n", ""},
      {{"down", "--name", "x"}, 1, "", "  ERROR: no tunnel 'x' found\n"},
      {{"down", "--name", "My.App"}, 1, "", "  ERROR: no tunnel 'my-app' found\n"},
      {{"down", "--name"}, 1, "", "  ERROR: no active tunnels\n"},
  };
  // A bare --name with no value acts like no flag at all, and "My.App" is normalised to "my-app"
  // before the lookup.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // KELVO_NAME is set to show that `down` ignores it and that only --name picks a tunnel.
    const auto result = kelvo(c.args, {{"KELVO_NAME", "ignored"}});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(Down, StopsTheOnlyTunnelWithoutFlags) {
  addTunnel("web");
  const auto result = kelvo({"down"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, teardown("web"));
  EXPECT_FALSE(hasFiles("web"));
  EXPECT_EQ(service.requests().back().path, "/v1/register/web");
}

TEST_F(Down, SeveralTunnelsNeedANameOrAll) {
  // Added out of order and with different port texts, so the listing shows it is sorted by name
  // and prints the ports as stored.
  addTunnel("b", "8080, 3000");
  addTunnel("a");
  const auto listed = kelvo({"down"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out, "  Multiple tunnels running:\n"
                        "    - a (pid 0, ports 80)\n"
                        "    - b (pid 0, ports 8080, 3000)\n"
                        "\n");
  EXPECT_EQ(listed.err, "  ERROR: specify --name NAME or --all\n");
  EXPECT_TRUE(hasFiles("a") && hasFiles("b"));

  // The name is normalised, so "B" finds tunnel "b", while the other tunnel's files stay.
  const auto one = kelvo({"down", "--name", "B"});
  EXPECT_EQ(one.out, teardown("b"));
  EXPECT_TRUE(hasFiles("a"));
}

TEST_F(Down, AllStopsEveryTunnelInNameOrderWhateverTheName) {
  // --all wins over --name, even when "--all" stands where the name's value would be.
  for (const auto& args : std::vector<std::vector<std::string>>{{"down", "--name", "a", "--all"}, {"down", "--name", "--all"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    addTunnel("b");
    addTunnel("a");
    const auto result = kelvo(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, teardown("a") + teardown("b"));
    EXPECT_FALSE(hasFiles("a") || hasFiles("b"));
  }
}

TEST_F(Down, ARecordThatDoesNotLeadBackToItsFileIsNotFound) {
  // The file is named x but the record inside names y; the one record found leads to y, which has
  // no file of its own, so the tunnel is reported as not found.
  writeText(stateDir() + "/x.state.json", encodeState({service.url(), "tok", "y", "80", 0}));
  const auto result = kelvo({"down"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "  ERROR: no tunnel 'y' found\n");
}

TEST_F(Down, AFailedDeregistrationStillRemovesTheFiles) {
  addTunnel("web");
  // A 500 on deregistration prints FAIL, yet the status stays 0 and every file is still removed.
  service.script("DELETE /v1/register", {500, "boom"});
  const auto result = kelvo({"down", "--name", "web"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "  * Deregistering 'web'... FAIL (server returned 500)\n  OK 'web' down.\n\n");
  EXPECT_FALSE(hasFiles("web"));
}

} // namespace
} // namespace kelvo::test
