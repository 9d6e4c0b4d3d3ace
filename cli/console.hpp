#pragma once

#include <string_view>

namespace kelvo {

// Writes straight to the descriptor: nothing is buffered, so prompts and step lines without a
// line end are visible at once, and the two streams interleave in the order written.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

// printf-style formatting, written unbuffered.
void printOut(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printErr(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "  ERROR: " + the formatted message + "\n" to standard error and ends the process with
// status 1 at once. Nothing is undone.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace kelvo
