#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// The trimmed content of the token file; empty when it cannot be read or is blank.
std::string savedToken();

// The trimmed content of the server file; the built-in default service URL when it cannot be
// read or is blank.
std::string savedServer();

// Creates the state directory (0700), then writes the token file and the server file (0600),
// each content followed by "\n". Failures are ignored; every step is tried.
void saveToken(std::string_view server, std::string_view token);

} // namespace kelvo
