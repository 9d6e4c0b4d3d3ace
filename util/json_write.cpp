#include "util/json_write.hpp"

#include "util/text.hpp"

namespace kelvo {

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    const Rune r = decodeRune(text, pos);
    const char32_t c = r.value;
    if (!r.valid) {
      out += "\\ufffd";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else if (c == 0x2028) {
      out += "\\u2028";
    } else if (c == 0x2029) {
      out += "\\u2029";
    } else {
      // A valid rune's r.length source bytes are appended as they stand rather than re-encoded.
      out.append(text.substr(pos, r.length));
    }
    pos += r.length;
  }
  out += '"';
}

void appendJsonInt(std::string& out, int64_t value) {
  out += std::to_string(value);
}

} // namespace kelvo
