/*
 * Formats printf-style text into a std::string and hands it to a loop that calls write directly on
 * standard output or standard error, bypassing stdio buffers. fatal adds a prefix and ends the
 * process with _exit.
 */
#include "cli/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace kelvo {

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A signal interruption retries the write; any other error drops the rest of the text without
    // reporting it.
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string vformat(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  // A null buffer only measures, so a copy of the va_list is used to leave ap unread for the
  // second pass. Example: "%d" with 42 measures 2, the buffer gets 3 bytes, and pop_back drops the
  // terminator.
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) {
    return {};
  }
  std::string out(static_cast<size_t>(size) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, ap);
  out.pop_back();
  return out;
}

} // namespace

void writeOut(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}

void writeErr(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}

void printOut(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  writeOut(vformat(format, ap));
  va_end(ap);
}

void printErr(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  writeErr(vformat(format, ap));
  va_end(ap);
}

void fatal(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  writeErr("  ERROR: " + vformat(format, ap) + "\n");
  va_end(ap);
  ::_exit(1);
}

} // namespace kelvo
