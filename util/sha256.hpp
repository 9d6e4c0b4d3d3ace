#pragma once

#include <string>

#include "util/error.hpp"

namespace kelvo {

// The SHA-256 digest of a file's content, read in a stream, as 64 lowercase hex digits.
Result<std::string> sha256File(const std::string& path);

} // namespace kelvo
