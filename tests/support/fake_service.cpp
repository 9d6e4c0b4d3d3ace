#include "tests/support/fake_service.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelvo::test {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Enough workers that a delayed answer never holds up other connections (status queries
// every tunnel at once).
constexpr size_t kWorkerThreads = 48;

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7f. Recorded names and
// looked-up names both pass through here, so header() matches in any case.
std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct Service {
  std::string name;
  std::vector<int> ports; // in order of first appearance, no duplicates
};

// The token depends only on the name, so the registration answer and its client_toml agree without
// storing it; "web" gives "engine-token-web".
std::string tokenFor(const std::string& name) {
  return "engine-token-" + name;
}

// The engine configuration a real service hands out: TLS to the tunnel server, whose
// certificate is checked against the CA bundle the client fills in, and one service table per
// local port.
std::string clientToml(const Service& service) {
  std::string toml =
      "[client]\n"
      "remote_addr = \"localhost:2333\"\n"
      "\n"
      "[client.transport]\n"
      "type = \"tls\"\n"
      "\n"
      "[client.transport.tls]\n"
      "trusted_root = \"__CA_PATH__\"\n"
      "hostname = \"localhost\"\n";
  for (const int port : service.ports) {
    const std::string id = std::to_string(port);
    toml += "\n[client.services." + service.name + "-" + id + "]\n";
    toml += "token = \"" + tokenFor(service.name) + "\"\n";
    toml += "local_addr = \"127.0.0.1:" + id + "\"\n";
  }
  return toml;
}

OrderedJson registrationJson(const Service& service) {
  OrderedJson ports = OrderedJson::object();
  OrderedJson urls = OrderedJson::object();
  for (const int port : service.ports) {
    const std::string id = std::to_string(port);
    ports[id] = 20000 + port;
    urls[id] = "https://" + service.name + "-" + id + ".tunnel.test";
  }
  OrderedJson out = OrderedJson::object();
  out["service_name"] = service.name;
  out["token"] = tokenFor(service.name);
  out["server_addr"] = "localhost:2333";
  out["ports"] = std::move(ports);
  out["client_toml"] = clientToml(service);
  out["urls"] = std::move(urls);
  return out;
}

// Keeps the first occurrence of each port in input order, so {80, 443, 80} becomes {80, 443}.
std::vector<int> uniquePorts(const std::vector<int>& ports) {
  std::vector<int> out;
  for (const int port : ports) {
    if (std::find(out.begin(), out.end(), port) == out.end()) {
      out.push_back(port);
    }
  }
  return out;
}

void answerJson(httplib::Response& res, int status, const OrderedJson& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

} // namespace

std::string RecordedRequest::header(std::string_view name) const {
  const auto it = headers.find(lowerCase(name));
  // An absent header and a header sent with an empty value both give an empty string.
  return it == headers.end() ? std::string() : it->second;
}

struct FakeService::Impl {
  FakeServiceOptions options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::chrono::milliseconds delay{0};
  std::map<std::string, ScriptedAnswer> scripts;
  std::vector<Service> services; // sorted by name
  std::vector<RecordedRequest> requests;

  // Waits `delay` or until the service shuts down.
  void pause(std::chrono::milliseconds length) {
    if (length.count() <= 0) {
      return;
    }
    std::unique_lock lock(mutex);
    changed.wait_for(lock, length, [this] { return stopping; });
  }

  // Every /v1/register/NAME collapses to "METHOD /v1/register", so one script covers DELETE for
  // any name. req.path carries no query string, so queries never change the route.
  static std::string routeOf(const httplib::Request& req) {
    if (req.path == "/v1/register" || req.path == "/v1/services") {
      return req.method + " " + req.path;
    }
    if (req.path.starts_with("/v1/register/")) {
      return req.method + " /v1/register";
    }
    return req.method + " " + req.path;
  }

  void record(const httplib::Request& req) {
    RecordedRequest rec;
    rec.method = req.method;
    // target rather than path, so the recorded path keeps the query string.
    rec.path = req.target;
    for (const auto& [name, value] : req.headers) {
      // httplib adds these itself; they were not sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
        continue;
      }
      rec.headers.emplace(lowerCase(name), value);
    }
    rec.body = req.body;
    std::lock_guard lock(mutex);
    requests.push_back(std::move(rec));
    changed.notify_all();
  }

  // The delay and script are copied under the lock and the lock is released before pausing, so
  // slow answers do not block other requests or test calls. The global delay and the script's own
  // delay add up. Scripted answers skip the Authorization check entirely.
  void handle(const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::optional<ScriptedAnswer> scripted;
    std::chrono::milliseconds wait{0};
    {
      std::lock_guard lock(mutex);
      wait = delay;
      if (const auto it = scripts.find(routeOf(req)); it != scripts.end()) {
        scripted = it->second;
      }
    }
    pause(wait);
    if (scripted) {
      pause(scripted->delay);
      res.status = scripted->status;
      res.body = scripted->body;
      if (!scripted->contentType.empty()) {
        res.set_header("Content-Type", scripted->contentType);
      }
      return;
    }
    const std::string auth = req.get_header_value("Authorization");
    // "Bearer " with nothing after it (exactly 7 characters) is rejected; any non-empty token is
    // accepted.
    if (!auth.starts_with("Bearer ") || auth.size() == 7) {
      answerJson(res, 401, {{"error", "unauthorized"}});
      return;
    }
    answerDefault(req, res);
  }

  void answerDefault(const httplib::Request& req, httplib::Response& res) {
    const std::string route = routeOf(req);
    if (route == "POST /v1/register") {
      answerRegister(req, res);
    } else if (route == "GET /v1/services") {
      std::lock_guard lock(mutex);
      OrderedJson list = OrderedJson::array();
      for (const auto& service : services) {
        list.push_back(registrationJson(service));
      }
      answerJson(res, 200, list);
    } else if (route == "DELETE /v1/register") {
      // The name after "/v1/register/" is percent-decoded before it is compared with stored names.
      const std::string name = httplib::detail::decode_url(req.path.substr(std::string("/v1/register/").size()), false);
      std::lock_guard lock(mutex);
      const auto it = std::find_if(services.begin(), services.end(), [&](const Service& s) { return s.name == name; });
      if (it == services.end()) {
        answerJson(res, 404, {{"error", "not found"}});
        return;
      }
      services.erase(it);
      // 204 is sent with no body.
      res.status = 204;
    } else {
      answerJson(res, 404, {{"error", "not found"}});
    }
  }

  void answerRegister(const httplib::Request& req, httplib::Response& res) {
    Service service;
    try {
      // Malformed JSON, a missing key (at) and a wrong type all throw nlohmann::json::exception,
      // so each ends as a 400 that carries the library's message.
      const auto body = nlohmann::json::parse(req.body);
      service.name = body.at("service_name").get<std::string>();
      service.ports = uniquePorts(body.at("ports").get<std::vector<int>>());
    } catch (const nlohmann::json::exception& e) {
      answerJson(res, 400, {{"error", std::string("invalid request: ") + e.what()}});
      return;
    }
    if (service.name.empty() || service.ports.empty()) {
      answerJson(res, 400, {{"error", "service_name and ports are required"}});
      return;
    }
    // Registering a name that already exists answers as usual and replaces the stored entry in
    // store().
    answerJson(res, 200, registrationJson(service));
    store(std::move(service));
  }

  void store(Service service) {
    std::lock_guard lock(mutex);
    // lower_bound keeps `services` sorted by name, so GET /v1/services lists names in order and a
    // name is never stored twice.
    const auto it = std::lower_bound(services.begin(), services.end(), service.name,
                                     [](const Service& s, const std::string& name) { return s.name < name; });
    if (it != services.end() && it->name == service.name) {
      *it = std::move(service);
    } else {
      services.insert(it, std::move(service));
    }
  }
};

// SIGPIPE is ignored for the whole process, not only for this server.
FakeService::FakeService(FakeServiceOptions options) : impl_(std::make_unique<Impl>()) {
  // The server writes to sockets whose client may have gone (a client time limit); that must
  // not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  Impl& im = *impl_;
  im.options = options;
  im.delay = options.delay;
  // Only certFile decides between HTTPS and HTTP; keyFile is passed on as given.
  if (!options.certFile.empty()) {
    im.server = std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
  } else {
    im.server = std::make_unique<httplib::Server>();
  }
  if (!im.server->is_valid()) {
    throw std::runtime_error("fake service: cannot set up the server (certificate or key unusable?)");
  }
  im.server->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  im.server->set_keep_alive_timeout(1);
  // The handler captures the Impl by reference. That is sound because the Impl sits on the heap
  // behind impl_ and does not move.
  const auto handler = [&im](const httplib::Request& req, httplib::Response& res) { im.handle(req, res); };
  // Catch-all patterns send every path, known or not, to handle, so unknown routes are still
  // recorded before they get a 404.
  im.server->Get(".*", handler);
  im.server->Post(".*", handler);
  im.server->Put(".*", handler);
  im.server->Patch(".*", handler);
  im.server->Delete(".*", handler);
  im.server->Options(".*", handler);
  if (options.logToStderr) {
    im.server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.target.c_str(), res.status);
      std::fflush(stderr);
    });
  }
  if (options.port == 0) {
    im.port = im.server->bind_to_any_port("127.0.0.1");
  } else {
    // A failed bind gives -1, which the check below turns into an exception.
    im.port = im.server->bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  }
  if (im.port <= 0) {
    throw std::runtime_error("fake service: cannot listen on 127.0.0.1:" + std::to_string(options.port));
  }
  im.thread = std::thread([&im] { im.server->listen_after_bind(); });
  // stop() only reaches a server that has started its loop.
  while (!im.server->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// `stopping` is set and signalled first, so handlers still inside pause() return and let
// server->stop() and the join complete.
FakeService::~FakeService() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->server->stop();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

std::string FakeService::url() const {
  // The scheme follows certFile alone, matching the server choice in the constructor.
  return std::string(impl_->options.certFile.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeService::port() const {
  return impl_->port;
}

// A later script for the same route replaces the earlier one.
void FakeService::script(const std::string& route, ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[route] = std::move(answer);
}

void FakeService::clearScripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
}

void FakeService::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->delay = delay;
}

void FakeService::addRegistration(const std::string& name, const std::vector<int>& ports) {
  // Uses the same port deduplication and store() as a POST, but records no request.
  impl_->store(Service{name, uniquePorts(ports)});
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// The method is compared exactly, so "get" does not count GET requests.
size_t FakeService::count(std::string_view method) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                           [&](const RecordedRequest& r) { return r.method == method; }));
}

bool FakeService::waitForCount(std::string_view method, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate is checked first, so this returns true at once if `n` requests are already
  // recorded. It is checked again on each notify from record().
  return impl_->changed.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                              [&](const RecordedRequest& r) { return r.method == method; })) >= n;
  });
}

} // namespace kelvo::test
