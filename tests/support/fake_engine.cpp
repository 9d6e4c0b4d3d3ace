// A stand-in for the tunnel engine, built as an executable named "rathole".
//
// Like the real engine in client mode ("rathole --client CONFIG"): a missing or unreadable
// configuration ends it at once with status 1 and "Error: Failed to read the config "PATH"" on
// standard error; otherwise it logs its start lines on standard output and runs until signalled.
// SIGINT ends it cleanly with status 0; SIGTERM is not handled, so it dies of the signal.
//
// KELVO_FAKE_ENGINE picks the behaviour after a successful start:
//   run (default)           run until signalled
//   exit:N[:DELAY_MS]       exit with status N, after DELAY_MS milliseconds
//   signal:N[:DELAY_MS]     die of signal N, after DELAY_MS milliseconds
//   ignore-term             like run, but SIGTERM is ignored
//
// KELVO_FAKE_ENGINE_RECORD names a file that gets one JSON object per start, appended:
//   {"pid":N,"args":["--client","PATH"],"session_leader":B,"stdin_null":B,"fds":[N,...]}
// "fds" lists the open descriptors above 2, taken before anything else is opened.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<int> openFdsAbove2() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return fds;
  }
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd > 2 && fd != own) {
      fds.push_back(fd);
    }
  }
  ::closedir(dir);
  return fds;
}

bool stdinIsNull() {
  struct stat in {};
  struct stat null {};
  return ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && in.st_dev == null.st_dev &&
         in.st_ino == null.st_ino;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) {
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void recordStart(int argc, char** argv, const std::vector<int>& fds) {
  const char* path = std::getenv("KELVO_FAKE_ENGINE_RECORD");
  if (path == nullptr || *path == '\0') {
    return;
  }
  std::string line = "{\"pid\":" + std::to_string(::getpid()) + ",\"args\":[";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) {
      line += ',';
    }
    line += jsonString(argv[i]);
  }
  line += "],\"session_leader\":";
  line += ::getsid(0) == ::getpid() ? "true" : "false";
  line += ",\"stdin_null\":";
  line += stdinIsNull() ? "true" : "false";
  line += ",\"fds\":[";
  for (size_t i = 0; i < fds.size(); ++i) {
    if (i > 0) {
      line += ',';
    }
    line += std::to_string(fds[i]);
  }
  line += "]}\n";
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    writeAll(fd, line); // one write with O_APPEND: lines of concurrent engines do not mix
    ::close(fd);
  }
}

// The first "[client.services.NAME]" table of the configuration, for the start line.
std::string serviceName(const std::string& config) {
  constexpr std::string_view kPrefix = "[client.services.";
  const size_t at = config.find(kPrefix);
  if (at == std::string::npos) {
    return "unknown";
  }
  const size_t start = at + kPrefix.size();
  return config.substr(start, config.find(']', start) - start);
}

bool readConfig(const char* path, std::string& content) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return n == 0; // a directory fails with EISDIR here
}

void onInterrupt(int) {
  ::_exit(0);
}

[[noreturn]] void idle() {
  for (;;) {
    ::pause();
  }
}

// "N[:DELAY_MS]" after the mode word; returns N and sleeps for the delay.
int numberAfterDelay(std::string_view arg) {
  const std::string text(arg);
  const size_t colon = text.find(':');
  const int value = std::atoi(text.substr(0, colon).c_str());
  if (colon != std::string::npos) {
    ::usleep(static_cast<useconds_t>(std::atoi(text.c_str() + colon + 1)) * 1000);
  }
  return value;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<int> fds = openFdsAbove2();
  recordStart(argc, argv, fds);
  // Dispositions are set before anything is printed: a test that has seen the start lines may
  // signal at once.
  const char* modeEnv = std::getenv("KELVO_FAKE_ENGINE");
  const std::string_view mode = modeEnv != nullptr && *modeEnv != '\0' ? modeEnv : "run";
  ::signal(SIGINT, onInterrupt);
  if (mode == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
  }

  if (argc != 3 || std::strcmp(argv[1], "--client") != 0) {
    writeAll(2, "Error: usage: rathole --client CONFIG\n");
    return 1;
  }
  std::string config;
  if (!readConfig(argv[2], config)) {
    writeAll(2, std::string("Error: Failed to read the config \"") + argv[2] + "\"\n");
    return 1;
  }
  const std::string name = serviceName(config);
  writeAll(1, "INFO handle{service=" + name + "}: rathole::client: Starting 0123456789abcdef\n");
  writeAll(1, std::string("INFO config_watcher{path=\"") + argv[2] +
                  "\"}: rathole::config_watcher: Start watching the config\n");

  if (mode.starts_with("exit:")) {
    return numberAfterDelay(mode.substr(5));
  }
  if (mode.starts_with("signal:")) {
    const int signo = numberAfterDelay(mode.substr(7));
    ::signal(signo, SIG_DFL);
    ::raise(signo);
    return 125; // the signal was not fatal
  }
  idle();
}
