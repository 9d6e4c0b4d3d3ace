/*
 * End-to-end checks of the up command. Each test runs the client against the fixture's fake tunnel
 * service and a fake engine, then checks the exact console text, the requests the service received
 * and the files left in the state directory. Foreground runs are followed from registration to
 * teardown, whether the engine ends or the process group gets SIGINT. A background run is followed
 * through status, logs, a refused second start and down. Failure cases pin down what each stage
 * leaves behind: credentials are saved before ports are checked, and nothing is registered when no
 * engine can be had.
 */
#include <signal.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "state/tunnel_state.hpp"
#include "tests/e2e/command_fixture.hpp"
#include "tests/support/engine_support.hpp"
#include "util/fs.hpp"

namespace kelvo::test {
namespace {

class Up : public CommandTest {
protected:
  // Arguments for a full up with token tok and this test's service; ports default to 8080 and are
  // passed exactly as written, spaces included.
  std::vector<std::string> upArgs(const std::string& name, const std::string& ports = "8080") {
    return {"up", "--token", "tok", "--server", service.url(), "--name", name, "--ports", ports};
  }

  // The expected header up to the registration step. In background mode bind is a middle branch
  // and a mode line closes the tree; in the foreground bind closes it. `name` must already be in
  // the normalised form the client prints.
  std::string banner(const std::string& name, const std::string& ports, bool daemon,
                     const std::string& bind = "127.0.0.1") {
    std::string out = "\n  kelvo up\n  |-- server:  " + service.url() + "\n  |-- name:    " + name +
                      "\n  |-- ports:   " + ports + "\n";
    out += daemon ? "  |-- bind:    " + bind + "\n  +-- mode:    background\n\n" : "  +-- bind:    " + bind + "\n\n";
    return out + "  * Checking rathole binary... ok\n  * Registering with tunnel server... ok\n";
  }

  // Runs kelvo with no engine on PATH, so only the installed copy or a download can supply one.
  static CliResult withoutEngineOnPath(const std::vector<std::string>& args) {
    CliOptions options;
    options.fakeEngineOnPath = false;
    options.env = {{"PATH", "/usr/bin:/bin"}};
    return runCli(args, options);
  }
};

// Replaces every "pid N" with "pid PID": engine pids differ from run to run.
std::string maskPids(const std::string& text) {
  return std::regex_replace(text, std::regex("pid [0-9]+"), "pid PID");
}

// The token check comes first: without a token, not even the state directory is created.
TEST_F(Up, WithoutATokenStopsAndWritesNothing) {
  const auto result = kelvo({"up", "--ports", "8080"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "  ERROR: no token. Run 'kelvo login' or pass --token\n");
  EXPECT_FALSE(pathExists(stateDir()));
}

// Each case fails on the ports only after the token and server have been written to the state
// directory, one value per file with a trailing newline, and no request reaches the service. An
// empty item between two commas is reported as an invalid port with nothing after the colon.
TEST_F(Up, SavesTheCredentialsBeforeCheckingTheRest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"up", "--token", "tok", "--server", "https://s.test"}, "  ERROR: --ports or KELVO_PORTS is required\n"},
      {{"up", "--token", "tok", "--server", "https://s.test", "--ports", "80, 8o"}, "  ERROR: invalid port: 8o\n"},
      {{"up", "--token", "tok", "--server", "https://s.test", "--ports", "80,,81"}, "  ERROR: invalid port: \n"},
  };
  for (const auto& c : cases) {
    const auto result = kelvo(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(readText(stateDir() + "/token"), "tok\n");
    EXPECT_EQ(readText(stateDir() + "/server"), "https://s.test\n");
  }
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(Up, ForegroundRunRegistersRunsAndTearsDownWhenTheEngineEnds) {
  // My_App.Web normalises to my-app-web. The ports string keeps its spaces and the repeated 80,
  // and KELVO_FAKE_ENGINE=exit:0 makes the engine end by itself, which triggers the teardown.
  const auto result = kelvo(upArgs("My_App.Web", " 80 , 12345,80"), {{"KELVO_FAKE_ENGINE", "exit:0"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(maskPids(withoutEngineLines(result.out)),
            banner("my-app-web", " 80 , 12345,80", false) +
                "\n  Forwarding:\n"
                "    localhost:80    -> remote:20080\n"
                "    https://my-app-web-80.tunnel.test\n"
                "    localhost:12345 -> remote:32345\n"
                "    https://my-app-web-12345.tunnel.test\n"
                "\n"
                "  * Connecting...\n\n"
                "  OK tunnel 'my-app-web' active (pid PID). Press Ctrl+C to disconnect.\n\n"
                "  * Deregistering 'my-app-web'... ok\n"
                "  OK 'my-app-web' down.\n\n");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The repeated 80 survives into the request body, and the ports keep their given order.
  EXPECT_EQ(requests[0].body, R"({"ports":[80,12345,80],"service_name":"my-app-web"})");
  // The second request is the deregistration, addressed by the normalised name.
  EXPECT_EQ(requests[1].path, "/v1/register/my-app-web");
  // Teardown removed every file of the tunnel; the credentials stay.
  EXPECT_FALSE(pathExists(recordPath("my-app-web")));
  EXPECT_FALSE(pathExists(stateDir() + "/my-app-web.client.toml"));
  EXPECT_EQ(readText(stateDir() + "/token"), "tok\n");
}

TEST_F(Up, ForegroundRunEndsOnCtrlC) {
  CliOptions options;
  options.env = {{"KELVO_BIND", "0.0.0.0"}};
  // Runs as a live process, so the test can inspect state and send a signal while up is still
  // running.
  CliProcess up(upArgs("web"), options);
  // Waiting for the active line guarantees the record and configuration exist before they are
  // read.
  ASSERT_TRUE(up.waitForOut("Press Ctrl+C to disconnect.\n\n"));
  // While it runs: the record names the engine, the configuration is adapted to the bind address.
  const auto st = loadState("web");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Ports, "8080");
  EXPECT_GT(st->Pid, 0);
  const std::string config = readText(stateDir() + "/web.client.toml");
  EXPECT_NE(config.find("local_addr = \"0.0.0.0:8080\""), std::string::npos);
  EXPECT_EQ(config.find("__CA_PATH__"), std::string::npos);

  up.signalGroup(SIGINT); // as the terminal does: client and engine both get it
  const auto result = up.wait();
  EXPECT_EQ(result.status, 0);
  // The interrupt leads to a full deregistration and an exit status of 0, not a failure.
  EXPECT_NE(result.out.find("\n  Received interrupt, shutting down...\n"
                            "  * Deregistering 'web'... ok\n"
                            "  OK 'web' down.\n\n"),
            std::string::npos);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(pathExists(recordPath("web")));
}

TEST_F(Up, BackgroundRunThenStatusLogsAndDown) {
  auto args = upArgs("web");
  args.push_back("-d");
  const auto up = kelvo(args);
  EXPECT_EQ(up.status, 0);
  EXPECT_EQ(up.err, "");
  // In background mode the output has no Connecting step, and it ends with the commands for logs
  // and down.
  EXPECT_EQ(maskPids(up.out), banner("web", "8080", true) +
                                  "\n  Forwarding:\n"
                                  "    localhost:8080  -> remote:28080\n"
                                  "    https://web-8080.tunnel.test\n"
                                  "\n"
                                  "  OK tunnel 'web' running in background (pid PID)\n"
                                  "  Logs: kelvo logs --name web\n"
                                  "  Stop: kelvo down --name web\n\n");
  const auto st = loadState("web");
  ASSERT_TRUE(st);
  const std::string pid = std::to_string(st->Pid);
  // The pid masked in the output must be the one stored in the record.
  EXPECT_NE(up.out.find("(pid " + pid + ")"), std::string::npos);
  // The background log is created readable and writable by the owner only.
  EXPECT_EQ(fileMode(stateDir() + "/web.log"), 0600u);

  // The engine is alive, so this record shows as connected, unlike the records in the status
  // tests.
  EXPECT_EQ(kelvo({"status"}).out, "\n  web  (connected, pid " + pid + ")\n    server: " + service.url() +
                                       "\n    ports:  8080\n"
                                       "    localhost:8080  -> remote:28080  https://web-8080.tunnel.test\n\n");

  // Polls up to 200 times, 10 ms apart (about two seconds), until the engine has logged its
  // startup, so logs has something to show.
  for (int i = 0; i < 200 && readText(stateDir() + "/web.log").find("Start watching") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto logs = kelvo({"logs"});
  EXPECT_NE(logs.out.find("rathole::client: Starting"), std::string::npos);

  // A second start under the same name is refused while the recorded engine is alive.
  const auto refused = kelvo(args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "  ERROR: tunnel 'web' already running (pid " + pid + "). Run 'kelvo down --name web' first.\n");

  // down with no name picks the only record. It stops the engine, deregisters the tunnel, and
  // removes the record and log, so status and the file check below see nothing.
  const auto down = kelvo({"down"});
  EXPECT_EQ(down.status, 0);
  EXPECT_EQ(down.out, "  * Stopped 'web' (pid " + pid + ")\n  * Deregistering 'web'... ok\n  OK 'web' down.\n\n");
  EXPECT_TRUE(waitUntilEnded(static_cast<pid_t>(st->Pid)));
  EXPECT_EQ(kelvo({"status"}).out, "  No active tunnels.\n");
  EXPECT_FALSE(pathExists(stateDir() + "/web.log"));
}

// While the first engine still runs, a second start is refused. Once it has ended, its record
// stays and shows as disconnected, yet a new up succeeds.
TEST_F(Up, ARecordWhoseEngineEndedDoesNotRefuseTheStart) {
  auto args = upArgs("web");
  args.push_back("--daemon");
  ASSERT_EQ(kelvo(args, {{"KELVO_FAKE_ENGINE", "exit:0:300"}}).status, 0);
  const auto st = loadState("web");
  ASSERT_TRUE(st);
  EXPECT_EQ(kelvo(args).status, 1);
  ASSERT_TRUE(waitUntilEnded(static_cast<pid_t>(st->Pid)));
  // Position 1 means the record comes right after the leading blank line.
  EXPECT_EQ(kelvo({"status"}).out.find("  web  (disconnected, pid " + std::to_string(st->Pid) + ")"), 1u);
  const auto again = kelvo(upArgs("web"), {{"KELVO_FAKE_ENGINE", "exit:0"}});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
}

// With no engine on PATH and none installed, the download fails, the engine check prints FAIL and
// no registration is sent.
TEST_F(Up, AnEngineThatCannotBeInstalledRegistersNothing) {
  const auto result = withoutEngineOnPath(upArgs("web"));
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.ends_with("+-- bind:    127.0.0.1\n\n  * Checking rathole binary... FAIL\n")) << result.out;
  EXPECT_TRUE(result.err.starts_with("  ERROR: failed to install rathole: download failed: ")) << result.err;
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(Up, FailuresAfterTheEngineCheckLeaveNoRecord) {
  // The service refuses registration with 409, so up stops before writing a configuration;
  // clearScripts then restores the normal answers.
  service.script("POST /v1/register", {409, "conflict", "text/plain"});
  const auto refused = kelvo(upArgs("web"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.ends_with("  * Registering with tunnel server... FAIL\n"));
  EXPECT_EQ(refused.err, "  ERROR: registration failed: server returned 409: conflict\n");
  EXPECT_FALSE(pathExists(stateDir() + "/web.client.toml"));
  service.clearScripts();

  // An installed engine that cannot be started: the registration and configuration stay.
  writeText(stateDir() + "/rathole", "not a program", 0644);
  const auto failed = withoutEngineOnPath(upArgs("web"));
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("  ERROR: failed to start rathole: ")) << failed.err;
  EXPECT_TRUE(pathExists(stateDir() + "/web.client.toml"));
  EXPECT_FALSE(pathExists(recordPath("web")));
  // A failed start does not deregister.
  EXPECT_EQ(service.count("DELETE"), 0u);
}

} // namespace
} // namespace kelvo::test
