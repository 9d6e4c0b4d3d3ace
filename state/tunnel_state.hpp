#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kelvo {

// The record of one tunnel, kept as NAME.state.json in the state directory.
struct tunnelState {
  std::string Server; // service URL the tunnel was registered with
  std::string Token;  // API token of that registration
  std::string Name;   // tunnel name, already normalised
  std::string Ports;  // the ports setting exactly as `up` was given it
  int64_t Pid = 0;    // engine process id; 0 or less means no process

  bool operator==(const tunnelState&) const = default;
};

// The tunnel name for a service name: "/", ".", "_" and " " become "-", then lower case.
std::string sanitizeName(std::string_view name);

// The record's exact file bytes: compact JSON, members in field order, no trailing newline.
std::string encodeState(const tunnelState& st);

// Decodes a record file's text. Fails on text that is not one JSON value, or on a value or
// member of the wrong type.
Result<tunnelState> decodeState(std::string_view text);

// Writes `st` to statePathFor(name), creating the state directory first. Failures are ignored.
void saveState(std::string_view name, const tunnelState& st);

// The record at statePathFor(name); none when the file cannot be read or does not decode.
std::optional<tunnelState> loadState(std::string_view name);

// Every record in the state directory that reads and decodes, sorted by Name byte-wise.
std::vector<tunnelState> listStates();

} // namespace kelvo
