/*
 * Runs the foreground and background engine paths end to end. Each test starts the
 * kelvo-run-driver binary as a CliProcess with a fake engine, whose behaviour KELVO_FAKE_ENGINE
 * selects and whose starts are read back from the file named by KELVO_FAKE_ENGINE_RECORD. A
 * FakeService answers the registration calls. Tests compare the console output, exit status,
 * engine start records, saved tunnel state, DELETE counts and which tunnel files remain. Table
 * rows call freshHome so each row starts with a new HOME, config, registration and record file.
 */
#include "engine/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "state/paths.hpp"
#include "state/tunnel_state.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/run_cli.hpp"
#include "tests/support/temp_home.hpp"
#include "util/fs.hpp"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;

// These are compared verbatim, so any change to the wording or blank lines breaks the tests.
const std::string kConnecting = "  * Connecting...\n\n";
const std::string kTeardown = "  * Deregistering 'web'... ok\n  OK 'web' down.\n\n";

// The pid in this line is the engine's, as the tests pass engine.pid or the recorded engine pid.
std::string activeLine(pid_t pid) {
  return "  OK tunnel 'web' active (pid " + std::to_string(pid) + "). Press Ctrl+C to disconnect.\n\n";
}

// The client's own output: the engine's log lines, which share its stdout, taken out.
std::string withoutEngineLines(const std::string& out) {
  // Walks the output one line at a time and drops each line that starts with "INFO ". A final line
  // without a newline is kept as it is.
  std::string kept;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // `end` steps past the newline, so kept lines keep their terminators.
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string_view line(out.data() + start, end - start);
    if (!line.starts_with("INFO ")) {
      kept += line;
    }
    start = end;
  }
  return kept;
}

class EngineRunTest : public TempHome {
protected:
  void SetUp() override {
    TempHome::SetUp();
    prepare();
  }

  // Starts a table row over in a home of its own.
  void freshHome() {
    // Tearing down restores the previous HOME before SetUp makes a new one, so HOME never points
    // at a removed directory.
    TempHome::TearDown();
    TempHome::SetUp();
    prepare();
  }

  // The run driver in mode "fg" or "bg" for tunnel "web", its engine behaving as `engineMode`.
  std::unique_ptr<CliProcess> startRun(const std::string& mode, const std::string& engineMode = "run",
                                       const std::string& rathole = kFakeEngine) {
    // The seven arguments match the driver's fg|bg form. The ports text "8080, 3000" is the same
    // string expected later in the saved state.
    return std::make_unique<CliProcess>(
        std::vector<std::string>{mode, rathole, configPathFor("web"), "web", service.url(), "tok-1", "8080, 3000"},
        driverOptions(engineMode));
  }

  CliResult runDriver(const std::vector<std::string>& args) { return runCli(args, driverOptions("run")); }

  std::vector<EngineStart> engineStarts() const { return readEngineStarts(record_); }

  // The one engine started so far, waiting until it has recorded itself: a background engine
  // may not have got that far when the client returns.
  EngineStart theEngine() const {
    auto starts = engineStarts();
    // Tries up to 1000 times, 10 ms apart, which is about 10 s.
    for (int i = 0; i < 1000 && starts.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      starts = engineStarts();
    }
    EXPECT_EQ(starts.size(), 1u);
    // An empty EngineStart comes back on timeout, so callers continue after the failed
    // expectation.
    return starts.empty() ? EngineStart{} : starts.front();
  }

  bool tunnelFilesGone() const {
    // True only when the config, the state record and the log are all gone.
    return !pathExists(configPathFor("web")) && !pathExists(statePathFor("web")) && !pathExists(logPathFor("web"));
  }

  FakeService service;

private:
  CliOptions driverOptions(const std::string& engineMode) const {
    CliOptions options;
    // The run driver binary replaces kelvo, and the fake engine reads its mode and record path
    // from these variables.
    options.program = KELVO_RUN_DRIVER_BIN;
    options.env = {{"KELVO_FAKE_ENGINE", engineMode}, {"KELVO_FAKE_ENGINE_RECORD", record_}};
    return options;
  }

  void prepare() {
    // Each run needs a config and a registration for "web" with both ports, so that teardown has
    // something to deregister.
    writeText(configPathFor("web"), "[client]\n[client.services.web-8080]\n");
    service.addRegistration("web", {8080, 3000});
    // The record file lives under HOME, so freshHome discards earlier starts.
    record_ = home() + "/engine-starts.jsonl";
  }

  std::string record_;
};

// How every engine must be started: exactly its two arguments, stdin from the null device and
// none of the client's descriptors.
void expectCleanStart(const EngineStart& engine, bool sessionLeader) {
  EXPECT_EQ(engine.args, (std::vector<std::string>{"--client", configPathFor("web")}));
  EXPECT_TRUE(engine.stdinNull);
  EXPECT_TRUE(engine.fds.empty()) << "leaked descriptor " << engine.fds.front();
  // The engine leads its own session only in the background run.
  EXPECT_EQ(engine.sessionLeader, sessionLeader);
}

TEST_F(EngineRunTest, ForegroundEngineEndingByItselfIsReportedThenTornDown) {
  const struct {
    const char* engineMode;
    const char* err;
  } cases[] = {
      {"exit:0", ""},
      {"exit:1:100", "  rathole exited: exit status 1\n"},
      {"signal:9:100", "  rathole exited: signal: killed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engineMode);
    freshHome();
    // The service outlives freshHome, so DELETEs are counted relative to the start of the row.
    const size_t deletes = service.count("DELETE");
    // The engine ends by itself. Status 0 prints nothing on stderr, and any other ending is
    // reported there. The client still exits 0 and deregisters once.
    const CliResult result = startRun("fg", c.engineMode)->wait();
    const EngineStart engine = theEngine();
    EXPECT_EQ(withoutEngineLines(result.out), kConnecting + activeLine(engine.pid) + kTeardown);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 0);
    expectCleanStart(engine, false);
    EXPECT_TRUE(tunnelFilesGone());
    EXPECT_EQ(service.count("DELETE"), deletes + 1);
  }
}

TEST_F(EngineRunTest, SignalToTheClientStopsTheEngineThenTearsDown) {
  const struct {
    int signo;
    bool wholeGroup; // a Ctrl+C at the terminal reaches the engine too
    const char* received;
  } cases[] = {
      {SIGINT, false, "interrupt"},
      {SIGTERM, false, "terminated"},
      {SIGINT, true, "interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.received) + (c.wholeGroup ? " to the group" : ""));
    freshHome();
    auto run = startRun("fg");
    ASSERT_TRUE(run->waitForOut("Press Ctrl+C"));
    // Waiting also for the engine's own log line means it is running before the signal arrives.
    ASSERT_TRUE(run->waitForOut("Start watching the config"));
    const EngineStart engine = theEngine();
    // The client leads its own group, so the engine's group id equals the client's pid.
    EXPECT_EQ(::getpgid(engine.pid), run->pid()) << "the engine stays in the client's process group";
    EXPECT_EQ(loadState("web"), (tunnelState{service.url(), "tok-1", "web", "8080, 3000", engine.pid}));

    // The signal goes to the client alone or, like a terminal Ctrl+C, to the whole group.
    c.wholeGroup ? run->signalGroup(c.signo) : run->signal(c.signo);
    const CliResult result = run->wait();
    EXPECT_EQ(withoutEngineLines(result.out), kConnecting + activeLine(engine.pid) + "\n  Received " +
                                                  c.received + ", shutting down...\n" + kTeardown);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(processEnded(engine.pid));
    EXPECT_TRUE(tunnelFilesGone());
  }
}

TEST_F(EngineRunTest, EngineIgnoringTermIsKilledAfterTheGracePeriodWhatever) {
  auto run = startRun("fg", "ignore-term");
  ASSERT_TRUE(run->waitForOut("Start watching the config"));
  ASSERT_TRUE(run->waitForOut("Press Ctrl+C"));
  const pid_t engine = theEngine().pid;
  run->signal(SIGTERM);
  ASSERT_TRUE(run->waitForOut("Received terminated"));

  // More signals during the grace period change nothing: no second line, no early teardown.
  run->signal(SIGINT);
  run->signalGroup(SIGTERM);
  // One second of waiting shows that neither process ends early and no deregistration happens.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(processEnded(engine));
  EXPECT_FALSE(processEnded(run->pid()));
  EXPECT_EQ(service.count("DELETE"), 0u);

  // wait allows 30 s, which covers the grace period after which the client kills the engine.
  const CliResult result = run->wait();
  EXPECT_EQ(withoutEngineLines(result.out),
            kConnecting + activeLine(engine) + "\n  Received terminated, shutting down...\n" + kTeardown);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(waitUntilEnded(engine));
  EXPECT_TRUE(tunnelFilesGone());
}

TEST_F(EngineRunTest, StopFromAnotherProcessEndsTheForegroundRunWithASecondTeardown) {
  auto run = startRun("fg");
  ASSERT_TRUE(run->waitForOut("Press Ctrl+C"));
  ASSERT_TRUE(run->waitForOut("Start watching the config"));
  const pid_t engine = theEngine().pid;

  const CliResult down = runDriver({"stop", "web"});
  // The stop path prints the engine pid and does the full teardown itself, deleting the state
  // record the foreground run holds.
  EXPECT_EQ(down.out, "  * Stopped 'web' (pid " + std::to_string(engine) + ")\n" + kTeardown);
  EXPECT_EQ(down.status, 0);

  const CliResult result = run->wait();
  // The second deregistration meets 404, which counts as done.
  EXPECT_EQ(withoutEngineLines(result.out), kConnecting + activeLine(engine) + kTeardown);
  // The foreground client reports the engine's end by SIGTERM from the stop path.
  EXPECT_EQ(result.err, "  rathole exited: signal: terminated\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(service.count("DELETE"), 2u);
  EXPECT_TRUE(tunnelFilesGone());
}

TEST_F(EngineRunTest, EngineThatCannotStartIsFatalAndLeavesNoRecord) {
  const std::string notExecutable = home() + "/rathole";
  // Mode 0644 keeps the script from being executed, so the start itself fails.
  writeText(notExecutable, "#!/bin/sh\n", 0644);
  for (const std::string mode : {"fg", "bg"}) {
    SCOPED_TRACE(mode);
    const CliResult result = startRun(mode, "run", notExecutable)->wait();
    EXPECT_TRUE(result.err.starts_with("  ERROR: failed to start rathole: ")) << result.err;
    EXPECT_EQ(result.status, 1);
    // Only the foreground run prints "Connecting" before it fails, and the background run prints
    // nothing.
    EXPECT_EQ(result.out, mode == "fg" ? kConnecting : "");
    EXPECT_FALSE(pathExists(statePathFor("web")));
    // The config survives the failed start, so no teardown ran.
    EXPECT_TRUE(pathExists(configPathFor("web")));
  }
  EXPECT_EQ(readText(logPathFor("web")), "") << "the background run created the log first";
  EXPECT_EQ(service.count("DELETE"), 0u);
}

TEST_F(EngineRunTest, BackgroundRunStartsTheEngineInItsOwnSessionWritingAFreshLog) {
  for (const bool staleLog : {false, true}) {
    SCOPED_TRACE(staleLog ? "over a stale log" : "no log yet");
    freshHome();
    if (staleLog) {
      // A stale log from an earlier engine, which must not survive the new run.
      writeText(logPathFor("web"), "stale line from an earlier engine\n");
    }
    const CliResult result = startRun("bg")->wait();
    const EngineStart engine = theEngine();
    EXPECT_EQ(result.out, "  OK tunnel 'web' running in background (pid " + std::to_string(engine.pid) +
                              ")\n  Logs: kelvo logs --name web\n  Stop: kelvo down --name web\n\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    expectCleanStart(engine, true);
    EXPECT_EQ(loadState("web"), (tunnelState{service.url(), "tok-1", "web", "8080, 3000", engine.pid}));
    EXPECT_FALSE(processEnded(engine.pid)) << "the engine outlives the client";

    std::string log;
    // Polls up to 500 times, 10 ms apart, for the background engine to write its first lines.
    for (int i = 0; i < 500 && log.find("Start watching the config") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      log = readText(logPathFor("web"));
    }
    // The log starting with an engine line shows the stale text was replaced, not appended to.
    EXPECT_TRUE(log.starts_with("INFO ")) << log;
    EXPECT_EQ(fileMode(logPathFor("web")), 0600u);

    // Stopping it the way a later invocation would.
    const CliResult down = runDriver({"stop", "web"});
    EXPECT_EQ(down.out, "  * Stopped 'web' (pid " + std::to_string(engine.pid) + ")\n" + kTeardown);
    EXPECT_TRUE(waitUntilEnded(engine.pid));
    EXPECT_TRUE(tunnelFilesGone());
  }
}

TEST_F(EngineRunTest, BackgroundRunWithoutALogFileStartsNothing) {
  // A directory where the log should be makes the log file impossible to open.
  ASSERT_TRUE(makeDirs(logPathFor("web"), 0700)); // a directory where the log should go
  const CliResult result = startRun("bg")->wait();
  EXPECT_EQ(result.err, "  ERROR: failed to create log file: open " + logPathFor("web") + ": Is a directory\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 1);
  // Failing to open the log stops the run before any engine start or state record.
  EXPECT_TRUE(engineStarts().empty());
  EXPECT_FALSE(pathExists(statePathFor("web")));
}

} // namespace
} // namespace kelvo::test
