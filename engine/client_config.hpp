#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// The first of the usual CA bundle paths that exists; the Debian path when none does.
std::string findCABundle();

// Puts the CA bundle path in place of "__CA_PATH__", then (when `bindAddr` is not "127.0.0.1")
// `bindAddr` in place of every "127.0.0.1", writes the text to configPathFor(name) and returns
// that path. Failures are not reported.
std::string writeClientConfig(std::string_view name, std::string_view toml, std::string_view bindAddr);

} // namespace kelvo
