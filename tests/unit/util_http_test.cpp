#include "util/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/ports.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_tls.hpp"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;

// A plain httplib server on 127.0.0.1 for answers the fake service does not give: redirects,
// bodies that stall or overflow. Waits inside handlers end when the server goes.
class LocalServer {
public:
  explicit LocalServer(const std::function<void(httplib::Server&, LocalServer&)>& routes) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    routes(server_, *this);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~LocalServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Blocks until the server stops or `limit` passes.
  void stall(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return stopping_; });
  }

private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
};


FakeServiceOptions tls(const std::string& certFile) {
  FakeServiceOptions options;
  options.certFile = certFile;
  options.keyFile = serverKeyFile();
  return options;
}

HttpRequest get(const std::string& url, std::chrono::milliseconds timeout = 5s) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout = timeout;
  return request;
}

// Leaves only the test's own trust settings and no proxy in the environment.
class HttpEnv : public ::testing::Test {
protected:
  HttpEnv() {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env.unset(name);
    }
  }
  ScopedEnv env;
};

using SendRequest = HttpEnv;

TEST_F(SendRequest, SendsMethodHeadersAndBodyAsGiven) {
  FakeService fake;
  HttpRequest post = get(fake.url() + "/echo?x=1");
  post.method = "POST";
  post.headers = {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}};
  post.body = std::string("{\"a\":\"\0b\"}", 10);
  HttpRequest del = get(fake.url() + "/v1/register/x");
  del.method = "DELETE";
  ASSERT_TRUE(sendRequest(post));
  ASSERT_TRUE(sendRequest(del));
  ASSERT_TRUE(sendRequest(get(fake.url() + "/v1/services")));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/echo?x=1");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer t0k");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("content-length"), "10");
  EXPECT_EQ(requests[0].body, std::string("{\"a\":\"\0b\"}", 10));
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].path, "/v1/register/x");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[2].method, "GET");
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.count("user-agent"), 0u) << r.method;
    EXPECT_EQ(r.headers.count("expect"), 0u) << r.method;
    EXPECT_EQ(r.headers.count("transfer-encoding"), 0u) << r.method;
  }
}

TEST_F(SendRequest, LargeBodyGoesWithoutExpectContinue) {
  FakeService fake;
  HttpRequest post = get(fake.url() + "/v1/register");
  post.method = "POST";
  post.body = std::string(2 << 20, 'x');
  ASSERT_TRUE(sendRequest(post));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.count("expect"), 0u);
  EXPECT_EQ(requests[0].headers.count("content-type"), 0u);
  EXPECT_EQ(requests[0].header("content-length"), std::to_string(2 << 20));
  EXPECT_EQ(requests[0].body.size(), size_t{2} << 20);
}

TEST_F(SendRequest, ReturnsStatusAndBodyOfAnyAnswer) {
  FakeService fake;
  ScriptedAnswer busy;
  busy.status = 503;
  busy.body = "busy";
  busy.contentType = "text/plain";
  fake.script("GET /v1/services", busy);
  const auto response = sendRequest(get(fake.url() + "/v1/services"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, "busy");
  EXPECT_TRUE(response->bodyComplete);
}

TEST_F(SendRequest, FollowsAtMostTenRedirects) {
  LocalServer server([](httplib::Server& s, LocalServer&) {
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
        return;
      }
      res.set_content("redirect body", "text/plain");
      res.set_redirect("/hop/" + std::to_string(left - 1), left % 2 == 0 ? 302 : 307);
    });
  });
  const auto ten = sendRequest(get(server.url("/hop/10")));
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");

  const auto eleven = sendRequest(get(server.url("/hop/11")));
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().message.find("redirect"), std::string::npos) << eleven.error().message;
}

TEST_F(SendRequest, UnreachableOrMalformedUrlIsAnError) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/v1/services";
  for (const std::string& url : {refused, std::string("not a url"), std::string("http://[::1"),
                                std::string("http://127.0.0.1:99999/x"), std::string(""),
                                std::string("file:///etc/passwd"), std::string("http://x\0y", 10)}) {
    SCOPED_TRACE(url);
    const auto response = sendRequest(get(url));
    ASSERT_FALSE(response);
    EXPECT_FALSE(response.error().message.empty());
  }
  const auto response = sendRequest(get(refused));
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message.find(refused), std::string::npos) << response.error().message;

  // Credentials in a URL never show in the error.
  const std::string withPassword = "http://user:secret@127.0.0.1:" + std::to_string(closedPort()) + "/v1/services";
  const auto hidden = sendRequest(get(withPassword));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message.find("secret"), std::string::npos) << hidden.error().message;
  EXPECT_NE(hidden.error().message.find("http://***@127.0.0.1:"), std::string::npos) << hidden.error().message;
}

TEST_F(SendRequest, HeaderWithALineBreakIsRefusedUnsent) {
  FakeService fake;
  HttpRequest request = get(fake.url() + "/v1/services");
  request.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
  EXPECT_FALSE(sendRequest(request));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(SendRequest, TimeLimitBeforeTheStatusIsAnError) {
  LocalServer server([](httplib::Server& s, LocalServer& self) {
    s.Get("/slow", [&self](const httplib::Request&, httplib::Response& res) {
      self.stall(10s);
      res.set_content("late", "text/plain");
    });
  });
  const auto response = sendRequest(get(server.url("/slow"), 300ms));
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message.find("timed out"), std::string::npos) << response.error().message;
}

// Answers 200 with a declared length of 100 but sends only "partial", then stalls.
void stallingBody(httplib::Server& s, LocalServer& self) {
  s.Get("/stall", [&self](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [&self](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("partial", 7);
        return true;
      }
      self.stall(10s);
      return false;
    });
  });
}

TEST_F(SendRequest, TimeLimitDuringTheBodyKeepsWhatArrived) {
  LocalServer server(stallingBody);
  const auto response = sendRequest(get(server.url("/stall"), 500ms));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "partial");
  EXPECT_FALSE(response->bodyComplete);
}

TEST_F(SendRequest, WithoutReadBodyEndsOnceTheStatusArrived) {
  LocalServer server(stallingBody);
  HttpRequest request = get(server.url("/stall"), 0ms);
  request.readBody = false;
  const auto response = sendRequest(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
}

TEST_F(SendRequest, CutsOffABodyOverTheMemoryCap) {
  constexpr size_t kCap = size_t{64} << 20;
  LocalServer server([](httplib::Server& s, LocalServer&) {
    s.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kCap + 1, "application/octet-stream",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 static const std::string chunk(1 << 20, 'x');
                                 return sink.write(chunk.data(), std::min(length, chunk.size()));
                               });
    });
  });
  const auto response = sendRequest(get(server.url("/huge"), 60s));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body.size(), kCap);
  EXPECT_FALSE(response->bodyComplete);
}

TEST_F(SendRequest, ManyExchangesAtOnce) {
  FakeServiceOptions options;
  options.delay = 200ms;
  FakeService fake(options);
  std::vector<std::thread> threads;
  std::vector<long> statuses(12, 0);
  for (size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] {
      HttpRequest request = get(fake.url() + "/v1/services");
      request.headers = {{"Authorization", "Bearer t"}};
      const auto response = sendRequest(request);
      statuses[i] = response ? response->status : -1;
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const long status : statuses) {
    EXPECT_EQ(status, 200);
  }
}

TEST_F(SendRequest, TakesTheProxyFromTheEnvironment) {
  const std::string dir = makeTempDir();
  FakeService fake(tls(issueCertificate(dir, "service.kelvo.test")));
  ConnectProxy proxy(fake.port());
  env.set("https_proxy", proxy.url()).set("SSL_CERT_FILE", testCaFile());
  const auto response = sendRequest(get("https://service.kelvo.test/v1/services"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 401); // the fake service's answer without a token
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"service.kelvo.test:443"});
  removeTree(dir);
}

using SendRequestTls = HttpEnv;

TEST_F(SendRequestTls, RefusesACertificateFromAnUnknownAuthority) {
  FakeService fake(tls(serverCertFile()));
  const auto response = sendRequest(get(fake.url() + "/v1/services"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(SendRequestTls, SslCertFileReplacesTheTrustedRoots) {
  FakeService fake(tls(serverCertFile()));
  env.set("SSL_CERT_FILE", testCaFile());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const auto response = sendRequest(get("https://" + host + ":" + std::to_string(fake.port()) + "/v1/services"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 401);
  }
  // A certificate for another name is refused all the same.
  const std::string dir = makeTempDir();
  FakeService other(tls(issueCertificate(dir, "other.kelvo.test")));
  EXPECT_FALSE(sendRequest(get(other.url() + "/v1/services")));
  removeTree(dir);
}

TEST_F(SendRequestTls, SslCertDirReplacesTheTrustedRoots) {
  FakeService fake(tls(serverCertFile()));
  const std::string empty = makeTempDir();
  env.set("SSL_CERT_DIR", empty);
  EXPECT_FALSE(sendRequest(get(fake.url() + "/v1/services")));

  // A directory in OpenSSL's hashed layout holding the test CA.
  const std::string hashed = makeTempDir();
  FILE* f = std::fopen(testCaFile().c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(ca, nullptr);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  std::filesystem::copy_file(testCaFile(), hashed + "/" + name);
  env.set("SSL_CERT_DIR", hashed);
  const auto response = sendRequest(get(fake.url() + "/v1/services"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 401);
  removeTree(empty);
  removeTree(hashed);
}

class DownloadToFile : public HttpEnv {
protected:
  void SetUp() override {
    dir_ = makeTempDir();
    oldMask_ = ::umask(027);
  }
  void TearDown() override {
    ::umask(oldMask_);
    removeTree(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
  std::string dir_;
  mode_t oldMask_ = 0;
};

void fileRoutes(httplib::Server& s, LocalServer&) {
  s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    std::string body;
    for (int i = 0; body.size() < (3 << 20); ++i) {
      body += std::to_string(i) + ",";
    }
    res.set_content(body, "application/zip");
  });
  s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "application/zip"); });
  s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/small", 302); });
  s.Get("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("zip", "application/zip"); });
  s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Not Found", "text/plain");
  });
}

TEST_F(DownloadToFile, StreamsA200BodyIntoANewFile) {
  LocalServer server(fileRoutes);
  const auto result = downloadToFile(server.url("/big"), path("a.zip"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_FALSE(result->fileError);
  std::string expected;
  for (int i = 0; expected.size() < (3 << 20); ++i) {
    expected += std::to_string(i) + ",";
  }
  EXPECT_EQ(readText(path("a.zip")), expected);
  EXPECT_EQ(fileMode(path("a.zip")), 0640u); // 0666 less the umask 027
}

TEST_F(DownloadToFile, EmptyBodyStillMakesTheFileAndOldContentIsTruncated) {
  LocalServer server(fileRoutes);
  writeText(path("a.zip"), "old content", 0600);
  const auto result = downloadToFile(server.url("/empty"), path("a.zip"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(readText(path("a.zip")), "");
  EXPECT_EQ(fileMode(path("a.zip")), 0600u);

  ASSERT_TRUE(downloadToFile(server.url("/empty"), path("b.zip")));
  EXPECT_TRUE(std::filesystem::exists(path("b.zip")));
}

TEST_F(DownloadToFile, FollowsRedirects) {
  LocalServer server(fileRoutes);
  const auto result = downloadToFile(server.url("/moved"), path("a.zip"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(readText(path("a.zip")), "zip");
}

TEST_F(DownloadToFile, OtherStatusMakesNoFile) {
  LocalServer server(fileRoutes);
  const auto result = downloadToFile(server.url("/missing"), path("a.zip"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 404);
  EXPECT_FALSE(result->fileError);
  EXPECT_FALSE(std::filesystem::exists(path("a.zip")));
}

TEST_F(DownloadToFile, FileThatCannotBeCreatedIsReportedUnwrapped) {
  LocalServer server(fileRoutes);
  const std::string target = path("no/such/dir/a.zip");
  const auto result = downloadToFile(server.url("/small"), target);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200);
  ASSERT_TRUE(result->fileError);
  EXPECT_EQ(result->fileError->message, "open " + target + ": No such file or directory");
}

TEST_F(DownloadToFile, UnreachableHostIsAnError) {
  const auto result = downloadToFile("http://127.0.0.1:" + std::to_string(closedPort()) + "/a.zip", path("a.zip"));
  ASSERT_FALSE(result);
  EXPECT_FALSE(std::filesystem::exists(path("a.zip")));
}

} // namespace
} // namespace kelvo::test
