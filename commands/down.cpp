/*
 * Implements "kelvo down". --all is checked before any name and stops every saved tunnel record.
 * Otherwise the tunnel named by --name, or the sole record when none is named, is sanitized,
 * loaded and stopped. Failures end through fatal.
 */
#include "commands/down.hpp"

#include "cli/args.hpp"
#include "cli/console.hpp"
#include "engine/teardown.hpp"
#include "state/tunnel_state.hpp"

namespace kelvo {

namespace {

void stopAll() {
  const auto states = listStates();
  if (states.empty()) {
    printOut("  No active tunnels.\n");
    return;
  }
  for (const auto& st : states) {
    stopTunnel(st);
  }
}

// Without a name, the only record names the tunnel; with several, list them and stop.
std::string onlyTunnelName() {
  const auto states = listStates();
  if (states.empty()) {
    fatal("no active tunnels");
  }
  if (states.size() > 1) {
    printOut("  Multiple tunnels running:\n");
    for (const auto& st : states) {
      printOut("    - %s (pid %lld, ports %s)\n", st.Name.c_str(), static_cast<long long>(st.Pid), st.Ports.c_str());
    }
    printOut("\n");
    fatal("specify --name NAME or --all");
  }
  return states.front().Name;
}

} // namespace

void cmdDown() {
  std::string name = envOrFlag("", "--name", "");
  if (hasFlag("--all")) {
    stopAll();
    return;
  }
  if (name.empty()) {
    name = onlyTunnelName();
  }
  // Sanitized before lookup, the same way up sanitizes the name it records, so the name the user
  // typed finds that record.
  name = sanitizeName(name);
  const auto st = loadState(name);
  if (!st) {
    fatal("no tunnel '%s' found", name.c_str());
  }
  stopTunnel(*st);
}

} // namespace kelvo
