/*
 * End-to-end tests of `login` and `logout`, run against a fake service on loopback with a
 * temporary HOME. They cover where the token comes from (environment, flag or a prompt), how one
 * GET of the service list checks it, what is saved and with which modes, and how each failure
 * leaves the saved files.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "build_config.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/run_cli.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_tls.hpp"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;

// Exact fragments of what login prints, reused to build the expected stream contents.
const std::string kPrompt = "  Enter API token: ";
const std::string kVerifying = "  * Verifying token... ";
const std::string kSaved = "  OK token saved. You can now run 'kelvo up --ports 8080' without --token.\n\n";

class Login : public TempHome {
protected:
  // The child sees no proxy or trust settings of the machine running the tests.
  CliOptions options(std::vector<std::pair<std::string, std::string>> env = {}) const {
    CliOptions o;
    o.env = std::move(env);
    // KELVO_TOKEN and KELVO_SERVER are cleared as well, so values set on the machine running the
    // tests cannot change which token or server the child uses.
    o.unsetEnv = {"KELVO_TOKEN", "KELVO_SERVER", "SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy",
                  "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
    return o;
  }

  std::string tokenFile() const { return stateDir() + "/token"; }
  std::string serverFile() const { return stateDir() + "/server"; }

  FakeService fake;
};

ScriptedAnswer answer(int status) {
  ScriptedAnswer a;
  a.status = status;
  a.body = "{}";
  return a;
}

TEST_F(Login, ReadsTheFirstWordOfTheFirstLineAtThePrompt) {
  struct Case {
    std::optional<std::string> input;
    std::string token; // empty: refused
  } cases[] = {
      {"tok123 extra words\n", "tok123"},
      {" \t tok-2\r\n", "tok-2"},
      {"last-line", "last-line"},
      {"first\nsecond\n", "first"},
      {"\xe2\x80\x83wide-space\xe2\x80\x83x\n", "wide-space"},
      {"\n", ""},
      {"   \r\n", ""},
      {"\nsecond\n", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  // Only the first word of the first line is taken: leading blanks and a trailing CR are dropped,
  // later lines are never read, and a blank first line is refused even when a later line holds a
  // word.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("<no stdin>"));
    // The state directory is wiped before each case so that a token saved by an earlier case
    // cannot satisfy the file check.
    std::filesystem::remove_all(stateDir());
    CliOptions o = options();
    // nullopt gives the child no standard input text, and like an empty input it yields no token.
    o.stdinText = c.input;
    const auto result = runCli({"login", "--server", fake.url()}, o);
    if (c.token.empty()) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, kPrompt);
      EXPECT_EQ(result.err, "  ERROR: token is required\n");
      EXPECT_FALSE(std::filesystem::exists(tokenFile()));
      continue;
    }
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kPrompt + kVerifying + "ok\n" + kSaved);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readText(tokenFile()), c.token + "\n");
    EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer " + c.token);
  }
  // Five GETs, one for each accepted case; refused cases stop before the check.
  EXPECT_EQ(fake.count("GET"), 5u);
}

TEST_F(Login, SavesTokenAndServerWithPrivateModes) {
  CliOptions o = options();
  o.stdinText = "tok\n";
  const auto result = runCli({"login", "--server", fake.url()}, o);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readText(tokenFile()), "tok\n");
  EXPECT_EQ(readText(serverFile()), fake.url() + "\n");
  EXPECT_EQ(fileMode(tokenFile()), 0600u);
  EXPECT_EQ(fileMode(serverFile()), 0600u);
  EXPECT_EQ(fileMode(stateDir()), 0700u);
  const auto requests = fake.requests();
  // Exactly one request, the GET that checks the token; saving makes no further request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/services");
}

TEST_F(Login, TokenAndServerFromEnvironmentOrFlags) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    std::string token;
    bool serverFromEnv;
  } cases[] = {
      {{{"KELVO_TOKEN", "envtok"}}, {"--token", "flagtok"}, "envtok", false},
      {{{"KELVO_TOKEN", ""}}, {"--token", "flagtok"}, "flagtok", false},
      {{{"KELVO_TOKEN", " spaced "}}, {}, " spaced ", false},
      {{{"KELVO_SERVER", "URL"}}, {"--token", "t", "--server", "http://127.0.0.1:1"}, "t", true},
  };
  // The environment wins over the flag for both settings unless its variable is empty. In the last
  // case --server names an unreachable port, so success shows KELVO_SERVER was used; a token from
  // the environment keeps its surrounding spaces.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto env = c.env;
    for (auto& [name, value] : env) {
      // An environment value of exactly "URL" is swapped for the fake service's address, which
      // exists only once the fixture runs.
      if (value == "URL") {
        value = fake.url();
      }
    }
    std::vector<std::string> args = {"login"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (!c.serverFromEnv) {
      args.insert(args.end(), {"--server", fake.url()});
    }
    const auto result = runCli(args, options(env));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kVerifying + "ok\n" + kSaved); // no prompt
    EXPECT_EQ(readText(tokenFile()), c.token + "\n");
    EXPECT_EQ(readText(serverFile()), fake.url() + "\n");
  }
}

TEST_F(Login, RejectedTokenSavesNothing) {
  // Earlier token and server files are written first, to show that a rejected token leaves them
  // untouched.
  writeText(tokenFile(), "old-token\n");
  writeText(serverFile(), "https://old.example\n");
  fake.script("GET /v1/services", answer(401));
  CliOptions o = options({{"KELVO_TOKEN", "bad"}});
  o.mergeStreams = true;
  const auto result = runCli({"login", "--server", fake.url()}, o);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kVerifying + "FAIL\n  ERROR: invalid token\n");
  EXPECT_EQ(readText(tokenFile()), "old-token\n");
  EXPECT_EQ(readText(serverFile()), "https://old.example\n");
}

TEST_F(Login, AnyOtherStatusAcceptsTheToken) {
  fake.script("GET /v1/services", answer(500));
  const auto result = runCli({"login", "--server", fake.url()}, options({{"KELVO_TOKEN", "tok"}}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kVerifying + "ok\n" + kSaved);
  EXPECT_EQ(readText(tokenFile()), "tok\n");
}

TEST_F(Login, UnreachableServiceSavesNothing) {
  // A closed loopback port and a string that is no URL both fail without an answer; the error must
  // be one non-empty line after its prefix.
  for (const std::string server : {"http://127.0.0.1:1", "not a url"}) {
    SCOPED_TRACE(server);
    const auto result = runCli({"login", "--server", server}, options({{"KELVO_TOKEN", "tok"}}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, kVerifying + "FAIL\n");
    EXPECT_TRUE(result.err.starts_with("  ERROR: cannot reach server: ")) << result.err;
    EXPECT_GT(result.err.size(), std::string("  ERROR: cannot reach server: \n").size());
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
    EXPECT_FALSE(std::filesystem::exists(serverFile()));
  }
}

TEST_F(Login, WithoutServerSettingSavesTheBuiltInDefault) {
  // The default service is reached through a loopback proxy that hands every tunnel to the
  // fake service, which holds a certificate for the default host from the test CA.
  const std::string defaultServer(kDefaultServer);
  if (!defaultServer.starts_with("https://")) {
    GTEST_SKIP() << "built with a non-HTTPS default service";
  }
  const std::string authority = defaultServer.substr(8, defaultServer.find('/', 8) - 8);
  const std::string host = authority.substr(0, authority.find(':'));
  const std::string certDir = makeTempDir();
  FakeServiceOptions tls;
  tls.certFile = issueCertificate(certDir, host);
  tls.keyFile = serverKeyFile();
  FakeService secure(tls);
  ConnectProxy proxy(secure.port());

  // A saved server file exists, yet `login` without --server or KELVO_SERVER still uses the
  // built-in default and overwrites that file.
  writeText(serverFile(), "https://saved.example\n");
  const auto result = runCli({"login"}, options({{"KELVO_TOKEN", "tok"},
                                                 {"https_proxy", proxy.url()},
                                                 {"SSL_CERT_FILE", testCaFile()}}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kVerifying + "ok\n" + kSaved);
  EXPECT_EQ(readText(serverFile()), defaultServer + "\n");
  // The one proxied connection, aimed at the default host, shows where the request went.
  ASSERT_EQ(proxy.targets().size(), 1u);
  EXPECT_TRUE(proxy.targets()[0].starts_with(host + ":")) << proxy.targets()[0];
  EXPECT_EQ(secure.count("GET"), 1u);
  removeTree(certDir);
}

TEST_F(Login, TokenValueIsBlankedInTheProcessArguments) {
  ScriptedAnswer slow = answer(200);
  slow.delay = 30s; // cut short when the test ends
  fake.script("GET /v1/services", slow);
  CliProcess login({"login", "--token", "s3cret-token", "--server", fake.url()}, options());
  // The slow answer keeps the child alive, and waiting for its GET means argument handling is over
  // before its cmdline is read.
  ASSERT_TRUE(fake.waitForCount("GET", 1));
  const std::string cmdline = readText("/proc/" + std::to_string(login.pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("--token"), std::string::npos);
  EXPECT_NE(cmdline.find(fake.url()), std::string::npos);
  // The flag and the server stay visible, but no part of the token value does, while the request
  // still carries the whole token.
  EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
  EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer s3cret-token");
  login.signal(SIGTERM);
  login.wait();
}

TEST_F(Login, EmptyHomeSavesUnderTheWorkingDirectory) {
  const std::string cwd = makeTempDir();
  // HOME set to an empty string, rather than unset, must still fall back to .kelvo under the
  // working directory.
  CliOptions o = options({{"HOME", ""}, {"KELVO_TOKEN", "tok"}});
  o.cwd = cwd;
  const auto result = runCli({"login", "--server", fake.url()}, o);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readText(cwd + "/.kelvo/token"), "tok\n");
  removeTree(cwd);
}

TEST_F(Login, MissingLibcurlIsAnUnreachableService) {
  // libcurl is hidden by mounting an empty file over it in a private mount namespace; where
  // that is not allowed the test is skipped.
  std::string lib;
  for (const char* candidate : {"/lib/x86_64-linux-gnu/libcurl.so.4", "/usr/lib/x86_64-linux-gnu/libcurl.so.4",
                                "/lib/aarch64-linux-gnu/libcurl.so.4", "/usr/lib/aarch64-linux-gnu/libcurl.so.4"}) {
    std::error_code ec;
    if (const auto real = std::filesystem::canonical(candidate, ec); !ec) {
      lib = real.string();
      break;
    }
  }
  CliOptions o = options({{"KELVO_TOKEN", "tok"}});
  // unshare is the program run: first as a probe that a private mount namespace can be made, then
  // to start kelvo with the library hidden.
  o.program = "/usr/bin/unshare";
  if (lib.empty() || runCli({"-m", "true"}, o).status != 0) {
    GTEST_SKIP() << "cannot hide libcurl here";
  }
  const auto result = runCli({"-m", "/bin/sh", "-c",
                              "mount --bind /dev/null '" + lib + "' && exec '" KELVO_BIN "' login --server " + fake.url()},
                             o);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kVerifying + "FAIL\n");
  EXPECT_TRUE(result.err.starts_with("  ERROR: cannot reach server: cannot load libcurl: ")) << result.err;
  // No request reaches the fake service, because the failure comes before any connection.
  EXPECT_EQ(fake.count("GET"), 0u);
  EXPECT_FALSE(std::filesystem::exists(tokenFile()));
}

using Logout = Login;

TEST_F(Logout, RemovesTokenAndServerOnlyAndMayRunTwice) {
  writeText(tokenFile(), "tok\n");
  writeText(serverFile(), "https://x.example\n");
  writeText(stateDir() + "/api.state.json", "{}");
  // The second round runs with both files already gone and must print the same text and exit the
  // same way.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto result = runCli({"logout"}, options());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "  OK token removed.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
    EXPECT_FALSE(std::filesystem::exists(serverFile()));
    EXPECT_TRUE(std::filesystem::exists(stateDir() + "/api.state.json"));
  }
}

} // namespace
} // namespace kelvo::test
