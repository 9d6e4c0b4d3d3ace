#include "state/account.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "build_config.hpp"
#include "cli/args.hpp"
#include "cli/console.hpp"
#include "service/client.hpp"
#include "state/credentials.hpp"
#include "state/paths.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kelvo {

namespace {

// The first line of standard input without its line end ("\n" or "\r\n"). Read one byte at a
// time so nothing past the line is consumed. A failed read ends the line.
std::string readFirstLine() {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || c == '\n') {
      break;
    }
    line += c;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

// The first white-space-delimited word of the line; empty for a blank line.
std::string firstWord(std::string_view line) {
  size_t pos = 0;
  while (pos < line.size()) {
    const Rune r = decodeRune(line, pos);
    if (!r.valid || !isSpace(r.value)) {
      break;
    }
    pos += r.length;
  }
  const size_t start = pos;
  while (pos < line.size()) {
    const Rune r = decodeRune(line, pos);
    if (r.valid && isSpace(r.value)) {
      break;
    }
    pos += r.length;
  }
  return std::string(line.substr(start, pos - start));
}

std::string promptToken() {
  writeOut("  Enter API token: ");
  return trimSpace(firstWord(readFirstLine()));
}

} // namespace

void cmdLogin() {
  const std::string server = envOrFlag("KELVO_SERVER", "--server", kDefaultServer);
  std::string token = envOrFlag("KELVO_TOKEN", "--token", "");
  if (token.empty()) {
    token = promptToken();
  }
  if (token.empty()) {
    fatal("token is required");
  }

  writeOut("  * Verifying token... ");
  const auto check = checkToken(server, token);
  if (!check) {
    writeOut("FAIL\n");
    fatal("cannot reach server: %s", check.error().message.c_str());
  }
  if (*check == TokenCheck::Rejected) {
    writeOut("FAIL\n");
    fatal("invalid token");
  }
  writeOut("ok\n");

  saveToken(server, token);
  writeOut("  OK token saved. You can now run 'kelvo up --ports 8080' without --token.\n\n");
}

void cmdLogout() {
  (void)removeFile(tokenPath());
  (void)removeFile(serverPath());
  writeOut("  OK token removed.\n");
}

} // namespace kelvo
