/*
 * UTF-8 text helpers built around decodeRune. Callers walk a text by adding each Rune's length to
 * the position; an invalid byte has length 1, so every byte is consumed exactly once and none is
 * skipped. appendUtf8 encodes a value back, and case mapping is taken from utf8proc. replaceAll
 * and escapePathSegment work on bytes rather than characters.
 */
#include "util/text.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace kelvo {

// `pos` must be below text.size(). The lead byte picks the length and payload bits; lo and hi
// narrow only the second byte, which rejects overlong forms (after E0 it must be A0..BF),
// surrogates (after ED, 80..9F) and values past U+10FFFF (after F4, 80..8F). E2 82 AC decodes to
// 0x2, then 0x82, then 0x20AC.
Rune decodeRune(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const Rune invalid{kReplacementChar, 1, false};
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    return {b0, 1, true};
  }
  size_t length = 0;
  char32_t value = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    lo = b0 == 0xE0 ? 0xA0 : 0x80;
    hi = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    lo = b0 == 0xF0 ? 0x90 : 0x80;
    hi = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return invalid;
  }
  // A sequence cut off by the end of the text is one invalid byte.
  if (pos + length > text.size()) {
    return invalid;
  }
  for (size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) {
      return invalid;
    }
    value = (value << 6) | (b & 0x3F);
  }
  return {value, length, true};
}

// Four bytes are used for anything from 0x10000 up; 0x20AC gives E2 82 AC.
void appendUtf8(std::string& out, char32_t value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (value >> 18));
    out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const Rune r = decodeRune(text, pos);
    if (r.valid) {
      out.append(text.substr(pos, r.length));
    } else {
      appendUtf8(out, kReplacementChar);
    }
    pos += r.length;
  }
  return out;
}

bool isSpace(char32_t c) {
  switch (c) {
  case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
  case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
  case 0x202F: case 0x205F: case 0x3000:
    return true;
  default:
    return c >= 0x2000 && c <= 0x200A;
  }
}

// Invalid bytes count as non-space, so they stop the trimming at both ends; an all-space text
// leaves end at begin and gives "".
std::string trimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Rune r = decodeRune(text, begin);
    if (!r.valid || !isSpace(r.value)) {
      break;
    }
    begin += r.length;
  }
  // Find the end of the last non-space character by walking forward once.
  size_t end = begin;
  for (size_t pos = begin; pos < text.size();) {
    const Rune r = decodeRune(text, pos);
    pos += r.length;
    if (!r.valid || !isSpace(r.value)) {
      end = pos;
    }
  }
  return std::string(text.substr(begin, end - begin));
}

// Any byte of 0x80 or above sends the whole text down the utf8proc path, so "ÀB" becomes "àb".
std::string toLower(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  out.reserve(text.size());
  if (ascii) {
    for (char c : text) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
  }
  for (size_t pos = 0; pos < text.size();) {
    const Rune r = decodeRune(text, pos);
    pos += r.length;
    appendUtf8(out, r.valid ? static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.value)))
                            : kReplacementChar);
  }
  return out;
}

namespace {

// Runes match when either their lower-case or their upper-case mappings agree.
bool runesEqualFold(char32_t a, char32_t b) {
  if (a == b) {
    return true;
  }
  const auto ia = static_cast<utf8proc_int32_t>(a);
  const auto ib = static_cast<utf8proc_int32_t>(b);
  return utf8proc_tolower(ia) == utf8proc_tolower(ib) || utf8proc_toupper(ia) == utf8proc_toupper(ib);
}

} // namespace

// Both texts are decoded in step, each advancing by its own rune length; they match only when both
// run out together, so "ABC" and "abcd" differ.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const Rune ra = decodeRune(a, i);
    const Rune rb = decodeRune(b, j);
    if (!runesEqualFold(ra.value, rb.value)) {
      return false;
    }
    i += ra.length;
    j += rb.length;
  }
  return i == a.size() && j == b.size();
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position and never advance, so the text is returned
  // unchanged.
  if (from.empty()) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Scanning resumes after the match, so "aaa" with "aa" replaced by "b" gives "ba".
    pos = hit + from.size();
  }
}

// Works byte by byte: a space gives %20, "é" (C3 A9) gives %C3%A9, and '/' gives %2F.
std::string escapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~!$&'()*+=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

} // namespace kelvo
