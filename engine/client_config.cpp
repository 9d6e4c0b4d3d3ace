/*
 * Turns the client configuration text from the server into a file for the engine. The CA path
 * placeholder is filled and the loopback address is optionally rewritten. The result goes to the
 * tunnel's config path, whose parent directory is created first with owner-only access.
 */
#include "engine/client_config.hpp"

#include <array>

#include "state/paths.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kelvo {

namespace {

constexpr std::string_view kCAPlaceholder = "__CA_PATH__";
constexpr std::string_view kLoopback = "127.0.0.1";

// Where the common distributions keep their bundle of trusted roots, most common first.
constexpr std::array<const char*, 5> kCABundleCandidates = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/cert.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
};

std::string parentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  // Examples: "/a/b.toml" gives "/a", "/b.toml" gives "/", and "b.toml" gives ".".
  return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string findCABundle() {
  for (const char* candidate : kCABundleCandidates) {
    if (pathExists(candidate)) {
      return candidate;
    }
  }
  return kCABundleCandidates.front();
}

std::string writeClientConfig(std::string_view name, std::string_view toml, std::string_view bindAddr) {
  const std::string configPath = configPathFor(name);
  (void)makeDirs(parentDir(configPath), 0700);
  std::string text = replaceAll(toml, kCAPlaceholder, findCABundle());
  if (bindAddr != kLoopback) {
    text = replaceAll(text, kLoopback, bindAddr);
  }
  (void)writeFile(configPath, text, 0600);
  return configPath;
}

} // namespace kelvo
