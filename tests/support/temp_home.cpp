/*
 * Gives each test a fresh HOME and small file helpers. SetUp makes a mkdtemp directory and points
 * HOME at it, remembering the old value or that there was none. TearDown puts HOME back first and
 * only then removes the tree. The helpers use googletest for errors, except that readText returns
 * what it could read and fileMode returns 0 when stat fails.
 */
#include "tests/support/temp_home.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvo::test {

std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so `pattern` becomes the created path. On
  // failure the test is marked failed, but the unchanged pattern is still returned.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  return pattern;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // Make everything writable first, so tests that drop permissions still clean up.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Linked directories are skipped so chmod never follows a link out of the tree. An iteration
    // error ends the walk, but removal is still attempted.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  ::chmod(path.c_str(), 0700);
  std::filesystem::remove_all(path, ec);
}

void TempHome::SetUp() {
  const char* home = std::getenv("HOME");
  // Remembers whether HOME existed at all, so TearDown can unset it rather than set it empty.
  hadHome_ = home != nullptr;
  if (hadHome_) {
    savedHome_ = home;
  }
  home_ = makeTempDir();
  ::setenv("HOME", home_.c_str(), 1);
}

void TempHome::TearDown() {
  if (hadHome_) {
    ::setenv("HOME", savedHome_.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  removeTree(home_);
}

void writeText(const std::string& path, std::string_view content, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // On failure ASSERT_TRUE returns from this void function, so nothing is written or chmodded.
  ASSERT_TRUE(out) << "cannot write " << path;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  ::chmod(path.c_str(), mode);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return 0;
  }
  // Keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits.
  return st.st_mode & 07777;
}

} // namespace kelvo::test
