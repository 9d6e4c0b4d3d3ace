/*
 * Checks that stopping a tunnel signals its engine only when the recorded pid still belongs to a
 * live fake engine started for that tunnel's configuration, and that deregistration and file
 * removal happen either way. The fixture writes configurations for "web" and "other" and registers
 * "web" with the fake service. It also names a record file through an environment variable, where
 * each fake engine logs its start, so startEngine can wait until the engine is really running.
 * Children are kept by pid together with their pidfd, so TearDown kills and collects whatever is
 * left. reaped and forget drop entries so a collected pid is never signalled or waited on again.
 * The "stop" and "cleanup" commands run in a separate driver program, and the tests compare its
 * output and exit status.
 */
#include "engine/teardown.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <thread>
#include <string>

#include "state/paths.hpp"
#include "state/tunnel_state.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/run_cli.hpp"
#include "tests/support/temp_home.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

namespace kelvo::test {
namespace {

constexpr const char* kConfig = "[client]\n[client.services.web-8080]\n";
// The output of a teardown whose deregistration succeeds; a stop that finds a live engine prints a
// "Stopped" line before it.
const std::string kTeardown = "  * Deregistering 'web'... ok\n  OK 'web' down.\n\n";

class TeardownTest : public TempHome {
protected:
  void SetUp() override {
    TempHome::SetUp();
    writeText(configPathFor("web"), kConfig);
    writeText(configPathFor("other"), kConfig);
    // Gives the fake service a "web" registration so the teardown's DELETE gets an answer that
    // prints "ok".
    service.addRegistration("web", {8080});
    // The fake engine appends one line per start to this file under the temporary home; recorded()
    // reads it back.
    record_ = home() + "/engine-starts.jsonl";
    ::setenv("KELVO_FAKE_ENGINE_RECORD", record_.c_str(), 1);
  }

  void TearDown() override {
    ::unsetenv("KELVO_FAKE_ENGINE_RECORD");
    // Signals through the pidfd, which refers to this exact process even if its pid has since been
    // reused; waitpid then collects it.
    for (auto& [pid, pidfd] : children_) {
      sendSignal(pidfd, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    TempHome::TearDown();
  }

  // A child of the test, killed and collected at the end unless reaped() before.
  pid_t start(const std::vector<std::string>& argv) {
    SpawnOptions options;
    options.argv = argv;
    auto child = spawnProcess(argv[0], options);
    // On a spawn failure the test is marked failed and 0 is returned, so callers carry on with pid
    // 0.
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return 0;
    }
    const pid_t pid = child->pid;
    // The map owns the pidfd, keyed by pid, until reaped, forget or TearDown removes it.
    children_.emplace(pid, std::move(child->pidfd));
    return pid;
  }

  // Kills and collects a child started by start(); its pid is then free for reuse.
  pid_t reaped(pid_t pid) {
    // at() throws for a pid that start() never returned or that was already reaped.
    sendSignal(children_.at(pid), SIGKILL);
    ::waitpid(pid, nullptr, 0);
    children_.erase(pid);
    return pid;
  }

  // For a child the test has collected itself.
  void forget(pid_t pid) { children_.erase(pid); }
  // A fake engine for tunnel `name`, once it runs: until the new program has set itself up,
  // its argument list may still read as empty.
  pid_t startEngine(const std::string& name) {
    const pid_t pid = start({kFakeEngine, "--client", configPathFor(name)});
    // Polls up to 1000 times at 10 ms, about 10 seconds in all, until the record file lists this
    // pid.
    for (int i = 0; i < 1000 && !recorded(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(recorded(pid));
    return pid;
  }
  pid_t startSleep() { return start({findInPath("sleep").value(), "30"}); }

  // The record, configuration and log of tunnel "web", as a background run leaves them.
  void writeTunnel(int64_t pid) {
    // Fields in order: server URL, token, name, ports and pid; pid 0 stands for a record without
    // an engine.
    saveState("web", tunnelState{service.url(), "tok-1", "web", "8080", pid});
    writeText(logPathFor("web"), "INFO started\n");
  }

  bool tunnelFilesGone() const {
    // True only when the configuration, state record and log are all gone.
    return !pathExists(configPathFor("web")) && !pathExists(statePathFor("web")) && !pathExists(logPathFor("web"));
  }

  CliResult runDriver(const std::vector<std::string>& args) {
    CliOptions options;
    // Runs a separate program, so stdout, stderr and exit status can be checked as the CLI
    // produces them.
    options.program = KELVO_RUN_DRIVER_BIN;
    return runCli(args, options);
  }

  FakeService service;

private:
  // Rereads the whole record file on each call.
  bool recorded(pid_t pid) const {
    for (const auto& engine : readEngineStarts(record_)) {
      if (engine.pid == pid) {
        return true;
      }
    }
    return false;
  }

  std::map<pid_t, Fd> children_;
  std::string record_;
};

// The sleeper holds a pid that is not an engine, standing in for a pid reused by an unrelated
// process; int64 max can belong to no process.
TEST_F(TeardownTest, ProcessExistsOnlyForTheTunnelsOwnRunningEngine) {
  const pid_t engine = startEngine("web");
  const pid_t sleeper = startSleep();
  EXPECT_TRUE(processExists(engine, "web"));
  EXPECT_FALSE(processExists(engine, "other")) << "an engine of another tunnel";
  EXPECT_FALSE(processExists(sleeper, "web")) << "a reused pid";
  EXPECT_FALSE(processExists(std::numeric_limits<int64_t>::max(), "web"));

  ::kill(engine, SIGKILL);
  // After SIGKILL the engine stays a zombie until waitpid, which is the state checked next.
  ASSERT_TRUE(waitUntilEnded(engine));
  EXPECT_FALSE(processExists(engine, "web")) << "ended, not yet collected";
  reaped(engine);
  EXPECT_FALSE(processExists(engine, "web")) << "ended and collected";
}

TEST_F(TeardownTest, StopTunnelSignalsOnlyALiveEngineOfThisTunnel) {
  const pid_t engine = startEngine("web");
  writeTunnel(engine);
  const CliResult result = runDriver({"stop", "web"});
  EXPECT_EQ(result.out, "  * Stopped 'web' (pid " + std::to_string(engine) + ")\n" + kTeardown);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  ASSERT_TRUE(waitUntilEnded(engine));
  int status = 0;
  // The test collects the engine itself, so forget() stops TearDown from waiting on it a second
  // time.
  ASSERT_EQ(::waitpid(engine, &status, 0), engine);
  // Ending by SIGTERM shows that stop asked the engine to quit rather than killing it.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  forget(engine);
  EXPECT_TRUE(tunnelFilesGone());
  EXPECT_EQ(service.count("DELETE"), 1u);
}

TEST_F(TeardownTest, StopTunnelWithoutALiveEngineSignalsNothingAndStillTearsDown) {
  const struct {
    const char* what;
    std::function<pid_t()> pid;
    bool stillRunning;
  } cases[] = {
      {"no pid", [] { return 0; }, false},
      {"an engine that has ended", [this] { return reaped(startEngine("web")); }, false},
      {"an unrelated process under the pid", [this] { return startSleep(); }, true},
      {"the engine of another tunnel under the pid", [this] { return startEngine("other"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each stop removes the configuration and the registration, so both are restored before every
    // case.
    writeText(configPathFor("web"), kConfig);
    service.addRegistration("web", {8080});
    const pid_t pid = c.pid();
    writeTunnel(pid);
    const CliResult result = runDriver({"stop", "web"});
    EXPECT_EQ(result.out, kTeardown);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(tunnelFilesGone());
    if (c.stillRunning) {
      // A process that is not this tunnel's engine must survive the stop.
      EXPECT_FALSE(processEnded(pid));
    }
  }
  // Every case deregisters once, including the one with no pid: 4 cases give 4 DELETEs.
  EXPECT_EQ(service.count("DELETE"), 4u);
}

TEST_F(TeardownTest, FailedDeregistrationIsShownAndFilesAreRemovedAnyway) {
  // A 500 answer to the DELETE is shown as FAIL, yet the command still reports the tunnel down,
  // exits 0 and removes the files.
  service.script("DELETE /v1/register", ScriptedAnswer{500, "boom"});
  writeTunnel(0);
  const CliResult result = runDriver({"stop", "web"});
  EXPECT_EQ(result.out, "  * Deregistering 'web'... FAIL (server returned 500)\n  OK 'web' down.\n\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(tunnelFilesGone());
}

TEST_F(TeardownTest, CleanupOfATunnelWithoutFilesReportsNothingMissing) {
  ::unlink(configPathFor("web").c_str());
  // cleanup takes the server and token as arguments, so it works without a configuration or state
  // file and sends exactly one authenticated DELETE.
  const CliResult result = runDriver({"cleanup", "web", service.url(), "tok-1"});
  EXPECT_EQ(result.out, kTeardown);
  EXPECT_EQ(result.err, "");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].path, "/v1/register/web");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
}

} // namespace
} // namespace kelvo::test
