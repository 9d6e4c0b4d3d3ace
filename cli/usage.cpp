/*
 * Prints the help screen in one printf-style call, using the raw string literal as the format. The
 * built-in default server is inserted with %.*s, which takes a length and a pointer, so the
 * string_view needs no terminating zero.
 */
#include "cli/usage.hpp"

#include "build_config.hpp"
#include "cli/console.hpp"

namespace kelvo {

void printUsage() {
  // The whole text is the format, so any literal percent sign added here must be written as %%.
  printOut(R"(kelvo - Expose local services through a secure tunnel

Usage:
  kelvo login   Save API token (only needed once)
  kelvo up      Connect and expose local ports
  kelvo down    Disconnect (one or all tunnels)
  kelvo status  Show all active tunnels
  kelvo logs    Show tunnel logs
  kelvo logout  Remove saved token
  kelvo version

kelvo up flags:
  --token  KEY     API key (or KELVO_TOKEN env)
  --name   NAME    Service name (default: hostname)
  --ports  PORTS   Comma-separated local ports (e.g. 8080,3000)
  --server URL     API server (default: %.*s)
  --bind   ADDR    Local bind address (default: 127.0.0.1)
  --daemon, -d     Run in background

kelvo down flags:
  --name NAME      Stop a specific tunnel (default: stop all)
  --all            Stop all tunnels

Examples:
  kelvo up --token mykey --ports 8080
  kelvo up --token mykey --ports 3000 --name api --daemon
  kelvo up --token mykey --ports 9090 --name metrics -d
  kelvo status
  kelvo down --name api
  kelvo down --all
)",
           static_cast<int>(kDefaultServer.size()), kDefaultServer.data());
}

} // namespace kelvo
