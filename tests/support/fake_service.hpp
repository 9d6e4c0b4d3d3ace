#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::test {

// One request as the fake service received it.
struct RecordedRequest {
  std::string method;
  std::string path;                              // as sent, query string included
  std::multimap<std::string, std::string> headers; // names in lower case
  std::string body;

  // The first value of a header (name in any case); empty when absent.
  std::string header(std::string_view name) const;
};

// A scripted answer that replaces the default behaviour of one route.
struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0}; // before the answer is sent
};

struct FakeServiceOptions {
  int port = 0;                          // 0: any free port on 127.0.0.1
  std::string certFile;                  // with keyFile: serve HTTPS
  std::string keyFile;
  std::chrono::milliseconds delay{0};    // before every answer
  bool logToStderr = false;              // one line per answered request
};

// The tunnel service, played on 127.0.0.1 by a real HTTP(S) server in a background thread.
//
// Default behaviour, like a real service: POST /v1/register registers the service and answers
// 200 with a registration (remote port = 20000 + local port, a URL for every local port, an
// engine configuration naming "__CA_PATH__" and "127.0.0.1"); GET /v1/services lists what is
// registered; DELETE /v1/register/NAME answers 204 when NAME is registered (and forgets it),
// 404 otherwise. A request without "Authorization: Bearer ..." is answered 401.
class FakeService {
public:
  explicit FakeService(FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const;
  int port() const;

  // Replaces the answer of a route: "POST /v1/register", "DELETE /v1/register" (any name) or
  // "GET /v1/services". Scripts stay until cleared.
  void script(const std::string& route, ScriptedAnswer answer);
  void clearScripts();
  void setDelay(std::chrono::milliseconds delay);

  // Registers a service directly, as if a client had done it.
  void addRegistration(const std::string& name, const std::vector<int>& ports);

  std::vector<RecordedRequest> requests() const;
  size_t count(std::string_view method) const;
  // Waits until `n` requests with that method have arrived; false on timeout.
  bool waitForCount(std::string_view method, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace kelvo::test
