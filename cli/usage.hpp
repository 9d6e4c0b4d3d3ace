#pragma once

#include <string_view>

namespace kelvo {

inline constexpr std::string_view kVersionText = "kelvo v0.3.0";

// Writes the usage text, with the built-in default service URL filled in, to standard output.
void printUsage();

} // namespace kelvo
