#include "engine/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "build_config.hpp"
#include "state/paths.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/process.hpp"
#include "util/sha256.hpp"

namespace kelvo {

namespace {

constexpr std::string_view kEngineName = "rathole";
constexpr std::string_view kArchiveName = "rathole.zip";
constexpr std::string_view kReleasePath = "/rathole-org/rathole/releases/download/v0.5.0/";

// The platform this program was built for, in the words the release table uses.
#if defined(__linux__)
constexpr std::string_view kOsName = "linux";
#else
constexpr std::string_view kOsName = "unknown";
#endif

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::string_view kArch = "ppc64le";
#elif defined(__s390x__)
constexpr std::string_view kArch = "s390x";
#else
constexpr std::string_view kArch = "unknown";
#endif

std::optional<std::string> assetName(std::string_view osName, std::string_view arch) {
  if (osName == "linux" && arch == "amd64") {
    return "rathole-x86_64-unknown-linux-gnu.zip";
  }
  if (osName == "linux" && arch == "arm64") {
    return "rathole-aarch64-unknown-linux-musl.zip";
  }
  return std::nullopt;
}

// A flock on the state directory itself, held while the object lives. Installs take it
// exclusively, so two of them never write the archive and the engine at the same time; a look
// for the installed copy takes it shared, so it never sees an engine half unpacked. When the
// directory cannot be opened nothing is locked, and the steps that follow report the problem.
Fd lockDirectory(const std::string& dir, int operation) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) {
    while (::flock(fd.get(), operation) != 0 && errno == EINTR) {
    }
  }
  return fd;
}

bool installedCopyExists(const std::string& binPath) {
  return pathExists(binPath);
}

Result<void> download(const std::string& url, const std::string& zipPath) {
  auto got = downloadToFile(url, zipPath);
  if (!got) {
    return std::unexpected(wrap("download failed", got.error()));
  }
  if (got->status != 200) {
    return fail("download failed: HTTP " + std::to_string(got->status));
  }
  if (got->fileError) {
    return std::unexpected(*got->fileError);
  }
  return {};
}

Result<void> verifyArchive(const std::string& zipPath, const std::string& asset, const ReleaseSource& source) {
  const auto expected = source.digests.find(asset);
  if (expected == source.digests.end()) {
    return fail("no expected checksum for " + asset);
  }
  auto actual = sha256File(zipPath);
  if (!actual) {
    return std::unexpected(wrap("cannot verify " + asset, actual.error()));
  }
  if (*actual != expected->second) {
    return fail("checksum mismatch for " + asset + ": expected " + expected->second + ", got " + *actual);
  }
  return {};
}

Result<void> unpack(const std::string& zipPath, const std::string& dir) {
  auto run = runCapture({"unzip", "-o", zipPath, "-d", dir});
  if (!run) {
    return std::unexpected(wrap("unzip failed: ", run.error()));
  }
  const std::string status = describeExit(run->waitStatus);
  if (!status.empty()) {
    return std::unexpected(wrap("unzip failed: " + run->output, Error{status, nullptr}));
  }
  return {};
}

// Steps that write into the state directory; the caller holds the install lock.
Result<std::string> install(const std::string& url, const std::string& asset, const ReleaseSource& source) {
  const std::string dir = stateDir();
  const std::string binPath = joinPath(dir, kEngineName);
  const std::string zipPath = joinPath(dir, kArchiveName);
  if (auto got = download(url, zipPath); !got) {
    return std::unexpected(got.error());
  }
  if (auto verified = verifyArchive(zipPath, asset, source); !verified) {
    return std::unexpected(verified.error());
  }
  if (auto unpacked = unpack(zipPath, dir); !unpacked) {
    return std::unexpected(unpacked.error());
  }
  (void)removeFile(zipPath);
  ::chmod(binPath.c_str(), 0755);
  return binPath;
}

} // namespace

ReleaseSource defaultReleaseSource() {
  ReleaseSource source;
  source.baseUrl = "https://" + std::string(kReleaseHost);
  source.digests = {
      {"rathole-x86_64-unknown-linux-gnu.zip", "3e7d0d0f365120cd3cd351d147d1a12ee960c8068b464d4dd533a3821873b80e"},
      {"rathole-aarch64-unknown-linux-musl.zip", "fa4a6fc63d86f8f1faa7c103a845e4715ce79a048455c0eec897b27237576564"},
  };
  return source;
}

Result<std::string> ensureRathole(const ReleaseSource& source) {
  if (auto found = findInPath(kEngineName)) {
    return *found;
  }
  const std::string dir = stateDir();
  const std::string binPath = joinPath(dir, kEngineName);
  {
    const Fd shared = lockDirectory(dir, LOCK_SH);
    if (installedCopyExists(binPath)) {
      return binPath;
    }
  }
  const auto asset = assetName(kOsName, kArch);
  if (!asset) {
    return fail("unsupported platform: " + std::string(kOsName) + "/" + std::string(kArch));
  }
  const std::string url = source.baseUrl + std::string(kReleasePath) + *asset;
  (void)makeDirs(dir, 0700);
  const Fd exclusive = lockDirectory(dir, LOCK_EX);
  // Another invocation may have finished installing while this one waited for the lock.
  if (installedCopyExists(binPath)) {
    return binPath;
  }
  return install(url, *asset, source);
}

} // namespace kelvo
