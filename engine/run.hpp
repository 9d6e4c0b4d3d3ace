#pragma once

#include <string_view>

namespace kelvo {

// Runs the engine attached to the terminal until it exits or SIGINT/SIGTERM arrives (then
// SIGTERM to the engine, SIGKILL after 5 s), then tears the tunnel down.
void cmdForegroundUp(std::string_view ratholePath, std::string_view configPath, std::string_view name,
                     std::string_view server, std::string_view token, std::string_view portsStr);

// Starts the engine in a new session with its output in the tunnel's log, saves the record and
// returns at once.
void cmdDaemonUp(std::string_view ratholePath, std::string_view configPath, std::string_view name,
                 std::string_view server, std::string_view token, std::string_view portsStr);

} // namespace kelvo
