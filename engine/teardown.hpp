#pragma once

#include <cstdint>
#include <string_view>

#include "state/tunnel_state.hpp"

namespace kelvo {

// Whether the recorded engine of a tunnel is alive: the process exists, may be signalled by this
// user, and is running the engine for that tunnel (its arguments hold "--client" followed by
// configPathFor(name)). A pid alone is only a hint: it may have been reused. An engine that has
// ended but not been collected yet no longer counts.
bool processExists(int64_t pid, std::string_view name);

// SIGTERM to a live recorded engine (with the stop line and a 500 ms pause), then cleanup(). A
// recorded pid that fails the check of processExists() is left alone, like an ended engine.
void stopTunnel(const tunnelState& st);

// Deregisters the tunnel (printing its progress line) and removes its configuration, record and
// log files, then prints the closing line. Never fails.
void cleanup(std::string_view name, std::string_view server, std::string_view token);

} // namespace kelvo
