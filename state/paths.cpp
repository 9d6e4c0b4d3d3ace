/*
 * Derives every file location from one state directory, so the files of a tunnel name sit side by
 * side under it.
 */
#include "state/paths.hpp"

#include <cstdlib>

#include "util/fs.hpp"

namespace kelvo {

std::string stateDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like an unset one and gives a path relative to the working directory.
  if (home == nullptr || *home == '\0') {
    return ".kelvo";
  }
  return joinPath(home, ".kelvo");
}

std::string tokenPath() {
  return joinPath(stateDir(), "token");
}

std::string serverPath() {
  return joinPath(stateDir(), "server");
}

std::string statePathFor(std::string_view name) {
  return joinPath(stateDir(), std::string(name) + ".state.json");
}

std::string configPathFor(std::string_view name) {
  return joinPath(stateDir(), std::string(name) + ".client.toml");
}

std::string logPathFor(std::string_view name) {
  return joinPath(stateDir(), std::string(name) + ".log");
}

} // namespace kelvo
