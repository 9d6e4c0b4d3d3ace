#include "util/fs.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"

namespace kelvo {
namespace {

TEST(CleanPath, RemovesRepeatedSeparatorsAndDotSegments) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/home/u/", "/home/u"}, {"/home//u/./.kelvo", "/home/u/.kelvo"}, {"a/../b", "b"}, {"/../x", "/x"},
      {"../x", "../x"},        {"", "."},                               {"/", "/"},        {"a/b/../../..", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.out);
  }
}

TEST(WriteFile, CreatesWithModeAndRewritesInPlaceKeepingTheMode) {
  const std::string dir = test::makeTempDir();
  const std::string path = dir + "/f";
  const mode_t old = ::umask(022);
  ASSERT_TRUE(writeFile(path, "first", 0600));
  EXPECT_EQ(test::fileMode(path), 0600u);
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(writeFile(path, "2", 0600));
  EXPECT_EQ(test::fileMode(path), 0644u);
  EXPECT_EQ(*readFile(path), "2");
  ::umask(old);
  test::removeTree(dir);
}

TEST(ReadFile, FailsForMissingFilesAndDirectories) {
  const std::string dir = test::makeTempDir();
  EXPECT_FALSE(readFile(dir + "/missing"));
  EXPECT_FALSE(readFile(dir));
  test::removeTree(dir);
}

TEST(MakeDirs, CreatesParentsAndAcceptsExisting) {
  const std::string dir = test::makeTempDir();
  ASSERT_TRUE(makeDirs(dir + "/a/b/c", 0700));
  EXPECT_TRUE(isDirectory(dir + "/a/b/c"));
  EXPECT_TRUE(makeDirs(dir + "/a/b", 0700));
  test::removeTree(dir);
}

TEST(ListDirSorted, ReturnsNamesInByteOrder) {
  const std::string dir = test::makeTempDir();
  for (const char* name : {"b", "a", "B", "\xC3\xA4"}) {
    test::writeText(dir + "/" + name, "");
  }
  const auto names = listDirSorted(dir);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "a", "b", "\xC3\xA4"}));
  EXPECT_FALSE(listDirSorted(dir + "/missing"));
  test::removeTree(dir);
}

} // namespace
} // namespace kelvo
