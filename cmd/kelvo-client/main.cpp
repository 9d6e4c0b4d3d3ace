/*
 * Saves the arguments, then dispatches on the first word. The table of command handlers is tried
 * first, then version and help. Any other word prints an error and the usage text and exits with
 * status 1.
 */
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "cli/console.hpp"
#include "cli/usage.hpp"
#include "commands/down.hpp"
#include "commands/status.hpp"
#include "commands/up.hpp"
#include "state/account.hpp"

namespace {

struct Command {
  std::string_view word;
  void (*run)();
};

constexpr Command kCommands[] = {
    {"up", kelvo::cmdUp},         {"down", kelvo::cmdDown},   {"status", kelvo::cmdStatus},
    {"logs", kelvo::cmdLogs},     {"login", kelvo::cmdLogin}, {"logout", kelvo::cmdLogout},
};

} // namespace

int main(int argc, char** argv) {
  // Must run before args() is read below, since that reads the copy this makes; it also blanks any
  // --token value in argv.
  kelvo::setArgs(argc, argv);
  // With no command word, the usage text is printed and the exit status is 1.
  if (argc < 2) {
    kelvo::printUsage();
    return 1;
  }
  const std::string& word = kelvo::args()[1];
  for (const auto& command : kCommands) {
    if (word == command.word) {
      command.run();
      return 0;
    }
  }
  if (word == "version") {
    kelvo::printOut("%s\n", kelvo::kVersionText.data());
    return 0;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    kelvo::printUsage();
    return 0;
  }
  kelvo::printErr("Unknown command: %s\n\n", word.c_str());
  kelvo::printUsage();
  return 1;
}
