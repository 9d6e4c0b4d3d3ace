#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded UTF-8 character. `valid` is false for a byte that does not start a well-formed
// sequence (overlong forms, surrogates and values past U+10FFFF included); `length` is then 1.
struct Rune {
  char32_t value;
  size_t length;
  bool valid;
};

Rune decodeRune(std::string_view text, size_t pos);
void appendUtf8(std::string& out, char32_t value);

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

// Unicode white space (the White_Space property: ASCII tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpace(char32_t c);

// The text without leading and trailing Unicode white space.
std::string trimSpace(std::string_view text);

// Lower case: A to Z only when the text is pure ASCII; otherwise each character's Unicode
// simple lower-case mapping, with U+FFFD for every byte that is not valid UTF-8.
std::string toLower(std::string_view text);

// Compares two texts ignoring letter case (Unicode simple case folding).
bool equalFold(std::string_view a, std::string_view b);

// Every non-overlapping occurrence of `from` (scanned left to right) replaced by `to`.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// Percent-encodes the text as one URL path segment: unreserved characters and the
// sub-delimiters that may stand in a segment are kept, everything else becomes %XX.
std::string escapePathSegment(std::string_view text);

} // namespace kelvo
