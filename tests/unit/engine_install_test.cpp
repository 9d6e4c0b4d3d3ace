/*
 * Tests ensureRathole, which resolves the rathole engine in three steps. An engine in an absolute
 * PATH entry wins, then an existing copy in the state directory. Otherwise this CPU's release
 * archive is downloaded from the ReleaseSource base URL, checked against its SHA-256 digest,
 * unpacked with the system unzip and deleted. The fixture serves every asset on loopback from an
 * httplib server thread with one adjustable status, body and delay, and records each asset name
 * requested. Proxy variables send any other traffic to a dead port. The zip archives are built
 * once per process and shared.
 */
#include "engine/install.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/temp_home.hpp"
#include "util/fs.hpp"
#include "util/sha256.hpp"

namespace kelvo::test {
namespace {

#if defined(__x86_64__)
// The asset name is chosen at compile time by architecture. It is both the key in the digest map
// and the name the server records.
constexpr const char* kAsset = "rathole-x86_64-unknown-linux-gnu.zip";
#elif defined(__aarch64__)
constexpr const char* kAsset = "rathole-aarch64-unknown-linux-musl.zip";
#endif
constexpr const char* kReleasePath = "/rathole-org/rathole/releases/download/v0.5.0/";
constexpr const char* kEngineScript = "#!/bin/sh\necho fake engine\n";

// Archives made once with the zip tool: one holding an engine script "rathole" stored with
// mode 0600 (so the installer's own chmod shows), one holding only a README.
struct Archives {
  Archives() {
    dir = makeTempDir();
    writeText(dir + "/rathole", kEngineScript, 0600);
    writeText(dir + "/README", "no engine here\n", 0600);
    // -X leaves out extra file attributes such as owner IDs, so each archive holds just the names,
    // the data and the 0600 mode.
    const std::string command = "cd '" + dir + "' && zip -q -X engine.zip rathole && zip -q -X other.zip README";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    engineZip = readText(dir + "/engine.zip");
    otherZip = readText(dir + "/other.zip");
    // If hashing fails the digest is empty, which then never matches a download.
    engineDigest = sha256File(dir + "/engine.zip").value_or("");
    otherDigest = sha256File(dir + "/other.zip").value_or("");
  }
  ~Archives() { removeTree(dir); }
  Archives(const Archives&) = delete;
  Archives& operator=(const Archives&) = delete;

  std::string dir;
  std::string engineZip;
  std::string engineDigest;
  std::string otherZip;
  std::string otherDigest;
};

const Archives& archives() {
  // A function-local static is built on first use, shared by every test, and removed at process
  // exit.
  static const Archives made;
  return made;
}


// A release host on 127.0.0.1 serving one archive for every asset name, over plain HTTP.
class EngineInstall : public TempHome {
protected:
  void SetUp() override {
    TempHome::SetUp();
    // Kept in an optional so TearDown can destroy it before TempHome::TearDown runs.
    env_.emplace();
    // With only the system directories on PATH, no engine is found there, while unzip still is.
    setPath("/usr/bin:/bin");
    // Nothing may leave the machine: requests not for loopback go to a port where nothing listens.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
      env_->set(name, "http://127.0.0.1:9");
    }
    env_->set("no_proxy", "127.0.0.1,localhost");
    env_->set("NO_PROXY", "127.0.0.1,localhost");
    env_->unset("ALL_PROXY");
    env_->unset("all_proxy");
    body_ = archives().engineZip;
    // The regex captures the asset name after the release path. The handler holds the mutex while
    // it sleeps, so delayed requests are answered one at a time.
    server_.Get(std::string(kReleasePath) + "(.+)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        requested_.push_back(req.matches[1]);
        if (delay_.count() > 0) {
          std::this_thread::sleep_for(delay_);
        }
        res.status = status_;
        res.set_content(body_, "application/zip");
      }
    });
    // Binds any free port on loopback, and returns a non-positive value on failure.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Spins until the server listens, so the first request cannot be refused.
    while (!server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void TearDown() override {
    // stop must come first, because listen_after_bind blocks the thread until the server stops.
    server_.stop();
    thread_.join();
    env_.reset();
    TempHome::TearDown();
  }

  ReleaseSource source(std::string digest) const {
    // The digest map has one entry, for this architecture's asset.
    return ReleaseSource{"http://127.0.0.1:" + std::to_string(port_), {{kAsset, std::move(digest)}}};
  }
  ReleaseSource goodSource() const { return source(archives().engineDigest); }

  void serve(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  void delayAnswers(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
  }
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

  std::string binPath() const { return stateDir() + "/rathole"; }
  std::string zipPath() const { return stateDir() + "/rathole.zip"; }

  void setPath(const std::string& value) { env_->set("PATH", value); }

private:
  std::optional<ScopedEnv> env_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> requested_;
};

TEST_F(EngineInstall, DownloadsVerifiesAndUnpacksTheEngine) {
  auto engine = ensureRathole(goodSource());
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_EQ(*engine, binPath());
  EXPECT_EQ(requested(), std::vector<std::string>{kAsset});
  EXPECT_EQ(readText(binPath()), kEngineScript);
  // The archive stored the file as 0600, so 0755 comes from the installer's own chmod.
  EXPECT_EQ(fileMode(binPath()), 0755u);
  EXPECT_FALSE(pathExists(zipPath()));
  EXPECT_EQ(fileMode(stateDir()), 0700u);

  // The installed copy is used from then on.
  auto again = ensureRathole(goodSource());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, binPath());
  // The second call finds the installed copy and makes no new request.
  EXPECT_EQ(requested().size(), 1u);
}

TEST_F(EngineInstall, RewritesAnArchiveLeftByAnEarlierFailure) {
  // A stale file three times longer than the real archive: without truncation the verified archive
  // and the unpacked engine would differ.
  writeText(zipPath(), std::string(archives().engineZip.size() * 3, 'x'), 0644);
  auto engine = ensureRathole(goodSource());
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_EQ(readText(binPath()), kEngineScript);
  EXPECT_FALSE(pathExists(zipPath()));
}

TEST_F(EngineInstall, ArchiveWithoutEngineStillYieldsTheEnginePath) {
  serve(200, archives().otherZip);
  // The digest matches the README archive, so verification passes. Unpacking puts README in the
  // state directory, and the engine path is returned although no engine file exists.
  auto engine = ensureRathole(source(archives().otherDigest));
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_EQ(*engine, binPath());
  EXPECT_FALSE(pathExists(binPath()));
  EXPECT_EQ(readText(stateDir() + "/README"), "no engine here\n");
  EXPECT_FALSE(pathExists(zipPath()));
}

TEST_F(EngineInstall, HttpErrorMakesNoArchive) {
  serve(404, "not found");
  auto engine = ensureRathole(goodSource());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message, "download failed: HTTP 404");
  // An HTTP status error has no cause. The state directory is still created with mode 0700 before
  // the download.
  EXPECT_EQ(engine.error().cause, nullptr);
  EXPECT_EQ(fileMode(stateDir()), 0700u);
  EXPECT_FALSE(pathExists(zipPath()));
}

TEST_F(EngineInstall, UnreachableHostWrapsTheTransportError) {
  // A port from closedPort() makes the connection fail. The transport error becomes the cause, and
  // its message follows "download failed: ".
  const ReleaseSource unreachable{"http://127.0.0.1:" + std::to_string(closedPort()), goodSource().digests};
  auto engine = ensureRathole(unreachable);
  ASSERT_FALSE(engine);
  ASSERT_NE(engine.error().cause, nullptr);
  EXPECT_EQ(engine.error().message, "download failed: " + engine.error().cause->message);
  EXPECT_TRUE(isDirectory(stateDir()));
  EXPECT_FALSE(pathExists(zipPath()));
}

TEST_F(EngineInstall, DigestMismatchLeavesTheArchiveAndUnpacksNothing) {
  const std::string wrong(64, '0');
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"another archive", archives().otherZip},
      {"a truncated download", archives().engineZip.substr(0, archives().engineZip.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(200, c.body);
    // The expected digest is the engine archive's while the body differs. The message quotes the
    // expected digest, then the digest of the archive left on disk.
    auto engine = ensureRathole(source(archives().engineDigest));
    ASSERT_FALSE(engine);
    const auto actual = sha256File(zipPath());
    ASSERT_TRUE(actual);
    EXPECT_EQ(engine.error().message, std::string("checksum mismatch for ") + kAsset + ": expected " +
                                          archives().engineDigest + ", got " + *actual);
    // After a mismatch the archive is kept byte for byte, and nothing is unpacked.
    EXPECT_EQ(readText(zipPath()), c.body);
    EXPECT_FALSE(pathExists(binPath()));
    EXPECT_FALSE(pathExists(stateDir() + "/README"));
  }
}

TEST_F(EngineInstall, UnzipMissingFromPathFailsWithEmptyOutput) {
  const std::string emptyDir = makeTempDir();
  // PATH holds only an empty directory, so unzip cannot be found. Its output is empty, which gives
  // the "unzip failed: : " prefix before the cause.
  setPath(emptyDir);
  auto engine = ensureRathole(goodSource());
  removeTree(emptyDir);
  ASSERT_FALSE(engine);
  ASSERT_NE(engine.error().cause, nullptr);
  EXPECT_EQ(engine.error().message, "unzip failed: : " + engine.error().cause->message);
  EXPECT_NE(engine.error().cause->message.find("not found"), std::string::npos) << engine.error().cause->message;
  EXPECT_EQ(readText(zipPath()), archives().engineZip);
  EXPECT_FALSE(pathExists(binPath()));
}

TEST_F(EngineInstall, UnzipFailureCarriesItsOutputAndExitStatus) {
  const std::string notZip = "this is not a zip archive\n";
  serve(200, notZip);
  // The digest is taken from a file with the same bytes, so verification passes and unzip itself
  // is what fails.
  const std::string digest = [&] {
    const std::string dir = makeTempDir();
    writeText(dir + "/body", notZip);
    auto d = sha256File(dir + "/body");
    removeTree(dir);
    return d.value_or("");
  }();
  auto engine = ensureRathole(source(digest));
  ASSERT_FALSE(engine);
  ASSERT_NE(engine.error().cause, nullptr);
  // unzip's exit status becomes the cause, and its output sits between the "unzip failed: " prefix
  // and that status.
  EXPECT_EQ(engine.error().cause->message, "exit status 9");
  const std::string& message = engine.error().message;
  EXPECT_EQ(message.rfind("unzip failed: ", 0), 0u) << message;
  EXPECT_NE(message.find("End-of-central-directory signature not found"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with(": exit status 9")) << message;
  EXPECT_TRUE(pathExists(zipPath()));
}

TEST_F(EngineInstall, EngineOnPathWinsOverInstalledCopy) {
  const std::string bin = makeTempDir();
  writeText(bin + "/rathole", kEngineScript, 0700);
  writeText(binPath(), "installed", 0755);
  // /nonexistent is skipped, and the engine in `bin` is returned before the installed copy is
  // looked at or anything is downloaded.
  setPath("/nonexistent:" + bin + ":/usr/bin:/bin");
  auto engine = ensureRathole(goodSource());
  removeTree(bin);
  ASSERT_TRUE(engine);
  EXPECT_EQ(*engine, bin + "/rathole");
  EXPECT_TRUE(requested().empty());
}

TEST_F(EngineInstall, InstalledCopyIsReturnedAsItIs) {
  // The installed copy is returned without checking its content or fixing its mode.
  writeText(binPath(), "not an engine", 0600);
  auto engine = ensureRathole(goodSource());
  ASSERT_TRUE(engine);
  EXPECT_EQ(*engine, binPath());
  EXPECT_EQ(fileMode(binPath()), 0600u);
  EXPECT_EQ(readText(binPath()), "not an engine");
  EXPECT_TRUE(requested().empty());
}

TEST_F(EngineInstall, RelativePathEntriesDoNotCount) {
  // An engine in the working directory and in "bin" below it, reachable only through an
  // empty and a relative PATH entry.
  const std::string work = makeTempDir();
  writeText(work + "/rathole", kEngineScript, 0755);
  writeText(work + "/bin/rathole", kEngineScript, 0755);
  writeText(binPath(), "installed", 0755);
  char oldCwd[4096];
  ASSERT_NE(::getcwd(oldCwd, sizeof oldCwd), nullptr);
  ASSERT_EQ(::chdir(work.c_str()), 0);
  // The empty entry, "bin" and "." would each reach an engine relative to the working directory.
  // They are ignored, so the installed copy is returned.
  setPath(":bin:.:/usr/bin:/bin");
  auto engine = ensureRathole(goodSource());
  // The old working directory is restored before any assertion, so a failure cannot leave the
  // process inside the removed directory.
  ASSERT_EQ(::chdir(oldCwd), 0);
  removeTree(work);
  ASSERT_TRUE(engine);
  EXPECT_EQ(*engine, binPath());
}

TEST_F(EngineInstall, ConcurrentInstallsBothSucceedWithOneIntactEngine) {
  // Slow answers keep the first install in progress while the second one starts.
  delayAnswers(std::chrono::milliseconds(300));
  Result<std::string> results[2];
  std::thread first([&] { results[0] = ensureRathole(goodSource()); });
  std::thread second([&] { results[1] = ensureRathole(goodSource()); });
  first.join();
  second.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, binPath());
  }
  // The second found the first one's engine once it held the lock, and downloaded nothing.
  EXPECT_EQ(requested().size(), 1u);
  EXPECT_EQ(readText(binPath()), kEngineScript);
  EXPECT_EQ(fileMode(binPath()), 0755u);
  EXPECT_FALSE(pathExists(zipPath()));
}

} // namespace
} // namespace kelvo::test
