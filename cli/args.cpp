/*
 * Keeps one process-wide copy of the command line that setArgs fills and every lookup here scans.
 * The copy is taken before the live argv is blanked, so envOrFlag still finds the token's value.
 */
#include "cli/args.hpp"

#include <cstdlib>
#include <cstring>

namespace kelvo {

namespace {

std::vector<std::string>& storage() {
  static std::vector<std::string> copy;
  return copy;
}

} // namespace

void setArgs(int argc, char** argv) {
  auto& copy = storage();
  copy.assign(argv, argv + argc);
  // Stops before the last argument, so a trailing "--token" with no value blanks nothing; strlen
  // leaves the terminating zero in place.
  for (int i = 0; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--token") == 0) {
      std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
    }
  }
}

const std::vector<std::string>& args() {
  return storage();
}

std::string envOrFlag(std::string_view envKey, std::string_view flag, std::string_view def) {
  if (!envKey.empty()) {
    const char* value = std::getenv(std::string(envKey).c_str());
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  const auto& list = args();
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i] == flag) {
      return list[i + 1];
    }
  }
  return std::string(def);
}

bool hasFlag(std::string_view flag) {
  for (const auto& arg : args()) {
    if (arg == flag) {
      return true;
    }
  }
  return false;
}

} // namespace kelvo
