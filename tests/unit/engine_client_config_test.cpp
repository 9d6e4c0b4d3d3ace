#include "engine/client_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "state/paths.hpp"
#include "tests/support/temp_home.hpp"
#include "util/fs.hpp"

namespace kelvo::test {
namespace {

TEST(FindCABundle, ReturnsFirstExistingCandidateOrTheDebianPath) {
  // The expectation is recomputed from the same candidate list on this machine, so the test holds
  // whichever bundle exists. When none exists, the first path is expected.
  const std::string found = findCABundle();
  const char* const ordered[] = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/cert.pem",
      "/etc/ssl/ca-bundle.pem",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
  };
  std::string expected = ordered[0];
  for (const char* candidate : ordered) {
    if (pathExists(candidate)) {
      expected = candidate;
      break;
    }
  }
  EXPECT_EQ(found, expected);
}

using WriteClientConfig = TempHome;

TEST_F(WriteClientConfig, SubstitutesCAPathThenBindAddress) {
  const std::string ca = findCABundle();
  struct Case {
    const char* what;
    std::string toml;
    std::string bind;
    std::string expected;
  };
  const Case cases[] = {
      {"no placeholder, default bind", "remote_addr = \"127.0.0.1:2333\"\n", "127.0.0.1",
       "remote_addr = \"127.0.0.1:2333\"\n"},
      {"no placeholder, other bind", "local_addr = \"127.0.0.1:80\"\n", "0.0.0.0", "local_addr = \"0.0.0.0:80\"\n"},
      {"default bind keeps every loopback", "a=127.0.0.1 b=127.0.0.10 c=__CA_PATH__", "127.0.0.1",
       "a=127.0.0.1 b=127.0.0.10 c=" + ca},
      {"longer addresses change too", "a=127.0.0.1 b=127.0.0.10", "0.0.0.0", "a=0.0.0.0 b=0.0.0.00"},
      {"localhost is not the default", "x=127.0.0.1:8080", "localhost", "x=localhost:8080"},
      {"empty bind deletes", "x=\"127.0.0.1:8080\" y=127.0.0.1", "", "x=\":8080\" y="},
      {"every placeholder", "ca=__CA_PATH__\nca2=__CA_PATH__\n", "127.0.0.1", "ca=" + ca + "\nca2=" + ca + "\n"},
      // The bind substitution runs last, so a placeholder it writes is left alone.
      {"placeholder is replaced before the bind", "a=127.0.0.1 b=__CA_PATH__", "__CA_PATH__",
       "a=__CA_PATH__ b=" + ca},
      {"bind address that forms a placeholder", "__CA_127.0.0.1", "PATH__", "__CA_PATH__"},
      {"bind address 127.0.0.1 with a space differs", "x=127.0.0.1", "127.0.0.1 ", "x=127.0.0.1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case uses the name "web", so each one overwrites the previous case's file.
    const std::string path = writeClientConfig("web", c.toml, c.bind);
    EXPECT_EQ(path, configPathFor("web"));
    EXPECT_EQ(readText(path), c.expected);
  }
}

TEST_F(WriteClientConfig, CreatesFileAndDirectoryPrivately) {
  const std::string path = writeClientConfig("api", "x", "127.0.0.1");
  EXPECT_EQ(path, stateDir() + "/api.client.toml");
  // The directory is created 0700 and a new file 0600.
  EXPECT_EQ(fileMode(stateDir()), 0700u);
  EXPECT_EQ(fileMode(path), 0600u);
}

TEST_F(WriteClientConfig, RewritesExistingFileKeepingItsMode) {
  const std::string path = configPathFor("api");
  // The older text is longer and its mode is 0640. This checks that the file is truncated and that
  // its mode is kept rather than reset to 0600.
  writeText(path, "an older and much longer configuration text\n", 0640);
  EXPECT_EQ(writeClientConfig("api", "new\n", "127.0.0.1"), path);
  EXPECT_EQ(readText(path), "new\n");
  EXPECT_EQ(fileMode(path), 0640u);
}

TEST_F(WriteClientConfig, ReturnsThePathEvenWhenItCannotWrite) {
  // A regular file where the state directory belongs: nothing can be written below it.
  writeText(stateDir(), "not a directory");
  // The path comes back as if the write succeeded, and the blocking regular file is left
  // untouched.
  EXPECT_EQ(writeClientConfig("api", "x", "127.0.0.1"), configPathFor("api"));
  EXPECT_EQ(readText(stateDir()), "not a directory");
}

} // namespace
} // namespace kelvo::test
