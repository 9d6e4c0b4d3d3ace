/*
 * Tests reading and writing the saved token and server in a temporary home. Reads trim surrounding
 * white space. A missing or blank server falls back to kDefaultServer. A save writes each value
 * with one trailing newline, under a 0700 directory with 0600 files.
 */
#include "state/credentials.hpp"

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "state/paths.hpp"
#include "tests/support/temp_home.hpp"

namespace kelvo {
namespace {

class Credentials : public test::TempHome {};

TEST_F(Credentials, SavedValuesAreTrimmedWithFallbacks) {
  EXPECT_EQ(savedToken(), "");
  EXPECT_EQ(savedServer(), kDefaultServer);
  // The CR and LF and the outer spaces are trimmed, but the inner space is kept.
  test::writeText(tokenPath(), "  tok en \r\n");
  test::writeText(serverPath(), " \n\t");
  EXPECT_EQ(savedToken(), "tok en");
  EXPECT_EQ(savedServer(), kDefaultServer);
  test::writeText(serverPath(), "https://x.test/\n");
  EXPECT_EQ(savedServer(), "https://x.test/");
}

TEST_F(Credentials, SaveWritesBothFilesWithOneLineEndAndPrivateModes) {
  saveToken("https://x.test", "tok");
  EXPECT_EQ(test::readText(tokenPath()), "tok\n");
  EXPECT_EQ(test::readText(serverPath()), "https://x.test\n");
  EXPECT_EQ(test::fileMode(stateDir()), 0700u);
  EXPECT_EQ(test::fileMode(tokenPath()), 0600u);
  EXPECT_EQ(test::fileMode(serverPath()), 0600u);
}

} // namespace
} // namespace kelvo
