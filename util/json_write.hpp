#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo {

// Appends `text` as a JSON string with kelvo's exact escapes: \" \\ \b \f \n \r \t, \u00XX for
// other bytes below 0x20, \u003c \u003e \u0026 for < > &, \u2028 and \u2029 for those
// separators, \ufffd for each byte that is not valid UTF-8. Everything else is copied.
void appendJsonString(std::string& out, std::string_view text);

// Appends a decimal integer.
void appendJsonInt(std::string& out, int64_t value);

} // namespace kelvo
