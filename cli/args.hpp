#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// Keeps a private copy of the argument vector for the lookups below, then blanks every value
// that follows a "--token" argument in the process's own argv, so the token never shows in
// `ps` or /proc/PID/cmdline. Call once, first thing in main.
void setArgs(int argc, char** argv);

// The private copy kept by setArgs.
const std::vector<std::string>& args();

// The setting lookup: a non-empty environment variable `envKey` wins (an empty `envKey` means
// the setting has none); else the argument after the first `flag` that has a following
// argument; else `def`. Values are returned unchanged.
std::string envOrFlag(std::string_view envKey, std::string_view flag, std::string_view def);

// Whether some argument equals `flag` exactly, wherever it stands.
bool hasFlag(std::string_view flag);

} // namespace kelvo
