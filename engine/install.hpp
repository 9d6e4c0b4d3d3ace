#pragma once

#include <map>
#include <string>

#include "util/error.hpp"

namespace kelvo {

// Where and how the engine is fetched. Tests point `baseUrl` at a local server and supply
// digests of archives they make themselves.
struct ReleaseSource {
  std::string baseUrl;                        // e.g. "https://HOST"; the release path is appended
  std::map<std::string, std::string> digests; // asset name -> expected SHA-256 (lowercase hex)
};

// The release source built into the program: the release host setting and the digests of the
// v0.5.0 archives.
ReleaseSource defaultReleaseSource();

// The engine to run: an executable "rathole" on PATH, else the installed copy in the state
// directory, else one downloaded, verified and unpacked there. Prints nothing.
Result<std::string> ensureRathole(const ReleaseSource& source = defaultReleaseSource());

} // namespace kelvo
