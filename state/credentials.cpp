/*
 * Reads and writes the saved API token and service URL, each kept as a one-line file in the state
 * directory.
 */
#include "state/credentials.hpp"

#include "build_config.hpp"
#include "state/paths.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kelvo {

namespace {

std::string readTrimmed(const std::string& path) {
  auto content = readFile(path);
  // Trimming drops the "\n" that saveToken appends, so the token read back equals the one saved.
  return content ? trimSpace(*content) : std::string();
}

} // namespace

std::string savedToken() {
  return readTrimmed(tokenPath());
}

std::string savedServer() {
  std::string server = readTrimmed(serverPath());
  // An empty result covers both a missing file and one holding only white space.
  return server.empty() ? std::string(kDefaultServer) : server;
}

void saveToken(std::string_view server, std::string_view token) {
  (void)makeDirs(stateDir(), 0700);
  (void)writeFile(tokenPath(), std::string(token) + "\n", 0600);
  (void)writeFile(serverPath(), std::string(server) + "\n", 0600);
}

} // namespace kelvo
