#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kelvo {

// Parses a ports setting: pieces split at ",", each trimmed and a decimal integer from 1 to
// 65535 (optional sign, leading zeros allowed). The error's message is the first bad piece.
Result<std::vector<int32_t>> parsePorts(std::string_view text);

// "kelvo up".
void cmdUp();

} // namespace kelvo
