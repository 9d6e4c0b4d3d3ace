#include "commands/status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>
#include <utility>

#include "cli/args.hpp"
#include "cli/console.hpp"
#include "engine/teardown.hpp"
#include "service/client.hpp"
#include "state/paths.hpp"
#include "state/tunnel_state.hpp"
#include "util/fd.hpp"

namespace kelvo {

namespace {

using Credentials = std::pair<std::string, std::string>; // service URL, token
using ServiceList = std::shared_future<std::optional<std::string>>;

// One /v1/services query per distinct service URL and token, all under way at once, so a slow
// service costs one round trip however many tunnels it holds.
std::map<Credentials, ServiceList> startQueries(const std::vector<tunnelState>& states) {
  std::map<Credentials, ServiceList> queries;
  for (const auto& st : states) {
    if (st.Token.empty() || st.Server.empty()) {
      continue;
    }
    Credentials key{st.Server, st.Token};
    if (!queries.contains(key)) {
      queries.emplace(key, std::async(std::launch::async, [key] { return fetchServices(key.first, key.second); }).share());
    }
  }
  return queries;
}

void printAssignments(const Registration& reg) {
  for (const auto& [local, remote] : reg.Ports) {
    const auto url = reg.URLs.find(local);
    if (url != reg.URLs.end() && !url->second.empty()) {
      printOut("    localhost:%-5d -> remote:%d  %s\n", local, remote, url->second.c_str());
    } else {
      printOut("    localhost:%-5d -> remote:%d\n", local, remote);
    }
  }
}

void printRecord(const tunnelState& st, const std::map<Credentials, ServiceList>& queries) {
  const bool alive = st.Pid > 0 && processExists(st.Pid, st.Name);
  printOut("  %s  (%s, pid %lld)\n", st.Name.c_str(), alive ? "connected" : "disconnected",
           static_cast<long long>(st.Pid));
  printOut("    server: %s\n    ports:  %s\n", st.Server.c_str(), st.Ports.c_str());
  const auto query = queries.find({st.Server, st.Token});
  if (query == queries.end()) {
    return;
  }
  const auto& body = query->second.get();
  if (!body) {
    return;
  }
  if (const auto reg = findRegistration(*body, st.Name)) {
    printAssignments(*reg);
  }
}

// The offset where the last `pieces` newline-separated pieces of a file of `size` bytes begin,
// found by reading backwards from the end: a log may be gigabytes, its tail a few lines.
off_t tailStart(int fd, off_t size, int pieces) {
  char buf[65536];
  int newlines = 0;
  off_t end = size;
  while (end > 0) {
    const off_t begin = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    const ssize_t n = ::pread(fd, buf, static_cast<size_t>(end - begin), begin);
    if (n <= 0) {
      return 0;
    }
    for (ssize_t i = n - 1; i >= 0; --i) {
      if (buf[i] == '\n' && ++newlines == pieces) {
        return begin + i + 1;
      }
    }
    end = begin;
  }
  return 0;
}

// Copies [offset, size) of the file to standard output, then one newline.
void printFrom(int fd, off_t offset, off_t size) {
  char buf[65536];
  while (offset < size) {
    const size_t want = static_cast<size_t>(std::min<off_t>(size - offset, static_cast<off_t>(sizeof buf)));
    const ssize_t n = ::pread(fd, buf, want, offset);
    if (n <= 0) {
      break;
    }
    writeOut(std::string_view(buf, static_cast<size_t>(n)));
    offset += n;
  }
  writeOut("\n");
}

} // namespace

void cmdStatus() {
  const auto states = listStates();
  if (states.empty()) {
    printOut("  No active tunnels.\n");
    return;
  }
  const auto queries = startQueries(states);
  printOut("\n");
  for (size_t i = 0; i < states.size(); ++i) {
    printRecord(states[i], queries);
    if (i + 1 < states.size()) {
      printOut("\n");
    }
  }
  printOut("\n");
}

void cmdLogs() {
  std::string name = envOrFlag("", "--name", "");
  if (name.empty()) {
    const auto states = listStates();
    if (states.empty()) {
      printOut("  No active tunnels.\n");
      return;
    }
    if (states.size() > 1) {
      printOut("  Multiple tunnels \xE2\x80\x94 specify --name:\n");
      for (const auto& st : states) {
        printOut("    kelvo logs --name %s\n", st.Name.c_str());
      }
      return;
    }
    name = states.front().Name;
  }
  name = sanitizeName(name);
  Fd fd(::open(logPathFor(name).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    printOut("  No logs for '%s'.\n", name.c_str());
    return;
  }
  // The last 50 pieces begin after the 50th newline from the end (the piece after a final
  // newline is empty and counts).
  printFrom(fd.get(), tailStart(fd.get(), st.st_size, 50), st.st_size);
}

} // namespace kelvo
