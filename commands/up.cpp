/*
 * Implements "kelvo up". Settings come from the environment, flags and saved credentials, and are
 * checked and completed. Then the engine is found or installed, the tunnel registered, the client
 * configuration written, and the engine run in the foreground or in the background. A failing step
 * prints FAIL on any open step line and ends through fatal, so later steps can rely on valid
 * ports, a token and a sanitized name.
 */
#include "commands/up.hpp"

#include <unistd.h>

#include <climits>

#include "cli/args.hpp"
#include "cli/console.hpp"
#include "engine/client_config.hpp"
#include "engine/install.hpp"
#include "engine/run.hpp"
#include "engine/teardown.hpp"
#include "service/client.hpp"
#include "state/credentials.hpp"
#include "state/tunnel_state.hpp"
#include "util/text.hpp"

namespace kelvo {

namespace {

// Settings as read, before the token and name defaults are filled in and the name is sanitized.
struct UpSettings {
  std::string server;
  std::string token;
  std::string name;
  std::string ports;
  std::string bind;
  bool daemon = false;
};

UpSettings readSettings() {
  UpSettings s;
  // The saved server is the fallback only when neither KELVO_SERVER nor --server is set;
  // savedServer is still called every time, being an argument.
  s.server = envOrFlag("KELVO_SERVER", "--server", savedServer());
  s.token = envOrFlag("KELVO_TOKEN", "--token", "");
  s.name = envOrFlag("KELVO_NAME", "--name", "");
  s.ports = envOrFlag("KELVO_PORTS", "--ports", "");
  s.bind = envOrFlag("KELVO_BIND", "--bind", "127.0.0.1");
  s.daemon = hasFlag("--daemon") || hasFlag("-d");
  return s;
}

std::string hostName() {
  // gethostname may leave a truncated name unterminated; the zeroed buffer and the size one short
  // keep a terminating zero.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return {};
  }
  return buf;
}

// A decimal integer with an optional sign and leading zeros; nothing else.
std::optional<int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    // Checked after every digit, so value stays far inside int64_t; "2147483647" passes, while
    // "2147483648" fails on its last digit.
    if (value > INT_MAX) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

void refuseRunningTunnel(const std::string& name) {
  const auto st = loadState(name);
  // A record whose process is gone does not block, so its name can be reused.
  if (st && st->Pid > 0 && processExists(st->Pid, name)) {
    fatal("tunnel '%s' already running (pid %lld). Run 'kelvo down --name %s' first.", name.c_str(),
          static_cast<long long>(st->Pid), name.c_str());
  }
}

void printBanner(const UpSettings& s, const std::string& name) {
  printOut("\n  kelvo up\n"
           "  |-- server:  %s\n"
           "  |-- name:    %s\n"
           "  |-- ports:   %s\n",
           s.server.c_str(), name.c_str(), s.ports.c_str());
  if (s.daemon) {
    printOut("  |-- bind:    %s\n  +-- mode:    background\n\n", s.bind.c_str());
  } else {
    printOut("  +-- bind:    %s\n\n", s.bind.c_str());
  }
}

std::string installEngine() {
  printOut("  * Checking rathole binary... ");
  auto path = ensureRathole();
  if (!path) {
    printOut("FAIL\n");
    fatal("failed to install rathole: %s", path.error().message.c_str());
  }
  printOut("ok\n");
  return *path;
}

Registration registerTunnel(const UpSettings& s, const std::string& name, const std::vector<int32_t>& ports) {
  printOut("  * Registering with tunnel server... ");
  auto reg = registerService(s.server, s.token, name, ports);
  if (!reg) {
    printOut("FAIL\n");
    fatal("registration failed: %s", reg.error().message.c_str());
  }
  printOut("ok\n");
  return *reg;
}

void printForwarding(const Registration& reg) {
  printOut("\n  Forwarding:\n");
  for (const auto& [local, remote] : reg.Ports) {
    printOut("    localhost:%-5d -> remote:%d\n", local, remote);
    const auto url = reg.URLs.find(local);
    if (url != reg.URLs.end() && !url->second.empty()) {
      printOut("    %s\n", url->second.c_str());
    }
  }
  printOut("\n");
}

} // namespace

Result<std::vector<int32_t>> parsePorts(std::string_view text) {
  std::vector<int32_t> ports;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    // For "8080, 3000" the pieces are "8080" and "3000"; after the last comma, npos makes substr
    // take the rest. An empty piece, as from "8080,", fails and becomes an empty message.
    const std::string piece = trimSpace(text.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
    const auto port = parseDecimal(piece);
    if (!port || *port < 1 || *port > 65535) {
      return fail(piece);
    }
    ports.push_back(static_cast<int32_t>(*port));
    if (comma == std::string_view::npos) {
      return ports;
    }
    pos = comma + 1;
  }
}

void cmdUp() {
  UpSettings s = readSettings();
  // The saved token is used only when neither KELVO_TOKEN nor --token gave one.
  if (s.token.empty()) {
    s.token = savedToken();
  }
  if (s.token.empty()) {
    fatal("no token. Run 'kelvo login' or pass --token");
  }
  // Saved before the ports check, so a run that fails on missing ports still stores the server and
  // token.
  saveToken(s.server, s.token);
  if (s.ports.empty()) {
    fatal("--ports or KELVO_PORTS is required");
  }
  if (s.name.empty()) {
    s.name = hostName();
  }
  if (s.name.empty()) {
    s.name = "kelvo-client";
  }
  const std::string name = sanitizeName(s.name);
  const auto ports = parsePorts(s.ports);
  if (!ports) {
    fatal("invalid port: %s", ports.error().message.c_str());
  }
  // Runs before the engine is installed or the tunnel registered, so a duplicate up stops before
  // reaching the server.
  refuseRunningTunnel(name);
  printBanner(s, name);
  const std::string engine = installEngine();
  const Registration reg = registerTunnel(s, name, *ports);
  printForwarding(reg);
  const std::string configPath = writeClientConfig(name, reg.ClientTOML, s.bind);
  if (s.daemon) {
    cmdDaemonUp(engine, configPath, name, s.server, s.token, s.ports);
  } else {
    cmdForegroundUp(engine, configPath, name, s.server, s.token, s.ports);
  }
}

} // namespace kelvo
