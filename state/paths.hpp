#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// $HOME/.kelvo, lexically cleaned; ".kelvo" (relative to the working directory) when HOME is
// unset or empty. Neither creates nor examines the directory.
std::string stateDir();

std::string tokenPath();
std::string serverPath();

// The per-tunnel files: stateDir() joined with NAME.state.json, NAME.client.toml and NAME.log.
// The name is used as given.
std::string statePathFor(std::string_view name);
std::string configPathFor(std::string_view name);
std::string logPathFor(std::string_view name);

} // namespace kelvo
