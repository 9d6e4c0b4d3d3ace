/*
 * Maps tunnel records to and from their JSON files in the state directory. encodeState and
 * decodeState use the same five member names. saveState and loadState address one record by its
 * name's path, and listStates reads every file with the record suffix, skipping any that does not
 * read or decode.
 */
#include "state/tunnel_state.hpp"

#include <algorithm>

#include "state/paths.hpp"
#include "util/fs.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace kelvo {

namespace {

constexpr std::string_view kStateSuffix = ".state.json";

} // namespace

std::string sanitizeName(std::string_view name) {
  std::string mapped(name);
  for (char& c : mapped) {
    // For example, "My.App_v2" becomes "My-App-v2" and then "my-app-v2"; every other character,
    // "-" and digits included, is kept.
    if (c == '/' || c == '.' || c == '_' || c == ' ') {
      c = '-';
    }
  }
  return toLower(mapped);
}

std::string encodeState(const tunnelState& st) {
  std::string out = "{\"server\":";
  appendJsonString(out, st.Server);
  out += ",\"token\":";
  appendJsonString(out, st.Token);
  out += ",\"name\":";
  appendJsonString(out, st.Name);
  out += ",\"ports\":";
  // Ports is stored as a JSON string rather than an array, so the text given to `up`, such as
  // "8080, 3000", comes back unchanged.
  appendJsonString(out, st.Ports);
  out += ",\"pid\":";
  appendJsonInt(out, st.Pid);
  out += '}';
  return out;
}

Result<tunnelState> decodeState(std::string_view text) {
  auto json = parseJson(text);
  if (!json) {
    return std::unexpected(json.error());
  }
  tunnelState st;
  ObjectReader reader(*json, "a tunnel record");
  reader.text("server", st.Server);
  reader.text("token", st.Token);
  reader.text("name", st.Name);
  reader.text("ports", st.Ports);
  reader.int64("pid", st.Pid);
  if (auto ok = reader.result(); !ok) {
    return std::unexpected(ok.error());
  }
  return st;
}

void saveState(std::string_view name, const tunnelState& st) {
  (void)makeDirs(stateDir(), 0700);
  (void)writeFile(statePathFor(name), encodeState(st), 0600);
}

std::optional<tunnelState> loadState(std::string_view name) {
  auto content = readFile(statePathFor(name));
  if (!content) {
    return std::nullopt;
  }
  // A file that does not decode is no record: acting on a half-read record could tear a
  // tunnel down under an empty name.
  auto st = decodeState(*content);
  if (!st) {
    return std::nullopt;
  }
  return *st;
}

std::vector<tunnelState> listStates() {
  std::vector<tunnelState> states;
  const std::string dir = stateDir();
  auto names = listDirSorted(dir);
  if (!names) {
    return states;
  }
  for (const auto& entry : *names) {
    // Only names ending in ".state.json" are read, so the configuration and log files beside them
    // are skipped.
    if (entry.size() < kStateSuffix.size() || !entry.ends_with(kStateSuffix)) {
      continue;
    }
    auto content = readFile(joinPath(dir, entry));
    if (!content) {
      continue;
    }
    auto st = decodeState(*content);
    if (st) {
      states.push_back(std::move(*st));
    }
  }
  // Sorted by the Name inside each record rather than by file name, because the two can differ.
  std::sort(states.begin(), states.end(),
            [](const tunnelState& a, const tunnelState& b) { return a.Name < b.Name; });
  return states;
}

} // namespace kelvo
