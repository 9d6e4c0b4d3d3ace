// The one place that talks to libcurl. The library is opened with dlopen when the first exchange
// starts: linking it directly makes every start of the program pay for loading it and its
// dependencies, also for commands that never touch the network. <curl/curl.h> provides only the
// types and constants; the functions are resolved with dlsym.
#include "util/http.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The bitmask protocol options are kept as a fallback for a libcurl older than 7.85.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "util/dynlib.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"

namespace kelvo {

namespace {

// A response body larger than this is cut off; the exchange then reports an incomplete body.
constexpr size_t kMaxBody = size_t{64} << 20;
constexpr long kMaxRedirects = 10;
constexpr long kDownloadConnectTimeoutMs = 30'000;

struct CurlApi {
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyPerform)(CURL*);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  void (*easyCleanup)(CURL*);
  const char* (*easyStrerror)(CURLcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
};

Result<CurlApi> openCurl() {
  const auto opened = openLibrary("libcurl.so.4", "libcurl");
  if (!opened) {
    return std::unexpected(opened.error());
  }
  void* lib = *opened;
  CurlApi api{};
  std::string missing;
  const bool ok = resolveSymbol(lib, "curl_global_init", api.globalInit, missing) &&
                  resolveSymbol(lib, "curl_easy_init", api.easyInit, missing) &&
                  resolveSymbol(lib, "curl_easy_setopt", api.easySetopt, missing) &&
                  resolveSymbol(lib, "curl_easy_perform", api.easyPerform, missing) &&
                  resolveSymbol(lib, "curl_easy_getinfo", api.easyGetinfo, missing) &&
                  resolveSymbol(lib, "curl_easy_cleanup", api.easyCleanup, missing) &&
                  resolveSymbol(lib, "curl_easy_strerror", api.easyStrerror, missing) &&
                  resolveSymbol(lib, "curl_slist_append", api.slistAppend, missing) &&
                  resolveSymbol(lib, "curl_slist_free_all", api.slistFreeAll, missing);
  if (!ok) {
    return fail("cannot load libcurl: missing symbol " + missing);
  }
  if (const CURLcode code = api.globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail(std::string("cannot load libcurl: ") + api.easyStrerror(code));
  }
  // The library stays loaded for the life of the process.
  return api;
}

// Loads libcurl once per process; later calls (from any thread) get the same outcome.
const Result<CurlApi>& curlApi() {
  static std::once_flag once;
  static Result<CurlApi> api = fail("cannot load libcurl: not loaded");
  std::call_once(once, [] { api = openCurl(); });
  return api;
}

bool hasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) {
      return false;
    }
  }
  return true;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithNoCase(a, b);
}

std::string_view trimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    line.remove_prefix(1);
  }
  return line;
}

// Follows the response headers as libcurl hands them over, one response after another
// (interim 1xx answers and followed redirects included), to know when the final response's
// status has arrived. A transfer that fails after that point still has a response.
class StatusTracker {
public:
  // Returns true when this line ended the headers of the final response.
  bool onHeaderLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      status_ = parseStatus(line);
      location_ = false;
      return false;
    }
    if (startsWithNoCase(line, "location:")) {
      location_ = !trimLine(line.substr(9)).empty();
      return false;
    }
    if (!trimLine(line).empty() || final_ || status_ == 0) {
      return false;
    }
    if (status_ < 200) {
      return false; // interim answer; the real one follows
    }
    if (status_ >= 300 && status_ < 400 && status_ != 304 && location_) {
      return false; // libcurl follows this redirect
    }
    final_ = true;
    return true;
  }

  bool final() const { return final_; }
  long status() const { return status_; }

private:
  static long parseStatus(std::string_view line) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) {
      return 0;
    }
    long code = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') {
        return 0;
      }
      code = code * 10 + (line[i] - '0');
    }
    return code;
  }

  long status_ = 0;
  bool location_ = false;
  bool final_ = false;
};

// One easy handle with its header list, released together.
class Easy {
public:
  explicit Easy(const CurlApi& api) : api_(api), handle_(api.easyInit()) {}
  ~Easy() {
    if (handle_ != nullptr) {
      api_.easyCleanup(handle_);
    }
    if (headers_ != nullptr) {
      api_.slistFreeAll(headers_);
    }
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* get() const { return handle_; }
  const char* errorText() const { return errorBuf_; }

  template <typename T>
  CURLcode set(CURLoption option, T value) {
    return api_.easySetopt(handle_, option, value);
  }

  bool addHeader(const std::string& line) {
    curl_slist* next = api_.slistAppend(headers_, line.c_str());
    if (next == nullptr) {
      return false;
    }
    headers_ = next;
    return true;
  }
  curl_slist* headers() const { return headers_; }

  // Settings shared by every exchange.
  void setCommon(const std::string& url) {
    set(CURLOPT_ERRORBUFFER, errorBuf_);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (set(CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
      set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    }
    if (set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
      set(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    }
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    setTrustedRoots();
  }

private:
  // SSL_CERT_FILE and SSL_CERT_DIR, when set, replace the system's trusted roots; the one that
  // is not set then adds nothing.
  void setTrustedRoots() {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    const bool haveFile = file != nullptr && *file != '\0';
    const bool haveDir = dir != nullptr && *dir != '\0';
    if (!haveFile && !haveDir) {
      return;
    }
    set(CURLOPT_CAINFO, haveFile ? file : static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, haveDir ? dir : static_cast<const char*>(nullptr));
  }

  const CurlApi& api_;
  CURL* handle_;
  curl_slist* headers_ = nullptr;
  char errorBuf_[CURL_ERROR_SIZE] = {};
};

// The URL as error messages show it: a user name and password in it are left out.
std::string displayUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return std::string(url);
  }
  const size_t hostStart = scheme + 3;
  const size_t authorityEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
  const size_t at = url.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos || at < hostStart) {
    return std::string(url);
  }
  return std::string(url.substr(0, hostStart)) + "***@" + std::string(url.substr(at + 1));
}

Error transferError(const CurlApi& api, const Easy& easy, std::string_view method, std::string_view url,
                    CURLcode code) {
  std::string message(method);
  message += ' ';
  message += displayUrl(url);
  message += ": ";
  const std::string_view detail = easy.errorText();
  message += detail.empty() ? std::string_view(api.easyStrerror(code)) : detail;
  return Error{std::move(message), nullptr};
}

struct Exchange {
  StatusTracker tracker;
  std::string body;
  bool readBody = true;
  bool cutOff = false;
};

size_t onExchangeHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->tracker.onHeaderLine(std::string_view(data, size * count));
  return size * count;
}

size_t onExchangeBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (!ex->tracker.final()) {
    return n; // the body of a redirect being followed
  }
  if (!ex->readBody) {
    return 0; // ends the transfer: the caller does not want the body
  }
  if (ex->body.size() + n > kMaxBody) {
    ex->body.append(data, kMaxBody - ex->body.size());
    ex->cutOff = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

Result<void> checkRequest(const HttpRequest& request) {
  if (request.url.find('\0') != std::string::npos) {
    return fail(request.method + ": invalid URL: it holds a NUL byte");
  }
  if (request.method.empty() || hasLineBreakOrNul(request.method) || request.method.find(' ') != std::string::npos) {
    return fail("invalid HTTP method \"" + request.method + "\"");
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || hasLineBreakOrNul(name) || name.find(':') != std::string::npos || hasLineBreakOrNul(value)) {
      return fail(request.method + " " + displayUrl(request.url) + ": invalid header field \"" + name + "\"");
    }
  }
  return {};
}

} // namespace

Result<HttpResponse> sendRequest(const HttpRequest& request) {
  if (auto ok = checkRequest(request); !ok) {
    return std::unexpected(ok.error());
  }
  const auto& loaded = curlApi();
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  const CurlApi& api = *loaded;
  Easy easy(api);
  if (easy.get() == nullptr) {
    return fail(request.method + " " + displayUrl(request.url) + ": cannot create a libcurl handle");
  }
  easy.setCommon(request.url);

  Exchange ex;
  ex.readBody = request.readBody;
  easy.set(CURLOPT_HEADERFUNCTION, &onExchangeHeader);
  easy.set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
  easy.set(CURLOPT_WRITEFUNCTION, &onExchangeBody);
  easy.set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));

  if (request.method == "GET") {
    easy.set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    easy.set(CURLOPT_POST, 1L);
  } else {
    easy.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    easy.set(CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    easy.set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    easy.set(CURLOPT_POSTFIELDS, "");
  }

  // "Name:" removes a header libcurl would add by itself: no "Expect: 100-continue" wait, and
  // no form Content-Type on a body the caller did not label.
  bool headersOk = easy.addHeader("Expect:");
  const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                 [](const auto& header) { return equalsNoCase(header.first, "Content-Type"); });
  if (!typed) {
    headersOk = headersOk && easy.addHeader("Content-Type:");
  }
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    headersOk = headersOk && easy.addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!headersOk) {
    return fail(request.method + " " + displayUrl(request.url) + ": out of memory building headers");
  }
  easy.set(CURLOPT_HTTPHEADER, easy.headers());

  const CURLcode code = api.easyPerform(easy.get());
  if (code != CURLE_OK && (code == CURLE_TOO_MANY_REDIRECTS || !ex.tracker.final())) {
    return std::unexpected(transferError(api, easy, request.method, request.url, code));
  }
  HttpResponse response;
  response.status = ex.tracker.status();
  if (long info = 0; code == CURLE_OK && api.easyGetinfo(easy.get(), CURLINFO_RESPONSE_CODE, &info) == CURLE_OK &&
                     info != 0) {
    response.status = info;
  }
  response.body = std::move(ex.body);
  response.bodyComplete = code == CURLE_OK && !ex.cutOff;
  return response;
}

namespace {

struct DownloadState {
  StatusTracker tracker;
  std::string path;
  Fd file;
  bool opened = false;
  std::optional<Error> fileError;
};

// Creates the target once the final answer turns out to be 200; an empty body still leaves
// an empty file.
bool openTarget(DownloadState& st) {
  st.opened = true;
  st.file = Fd(::open(st.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!st.file) {
    st.fileError = sysError("open", st.path, errno);
    return false;
  }
  return true;
}

size_t onDownloadHeader(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<DownloadState*>(user);
  if (st->tracker.onHeaderLine(std::string_view(data, size * count)) && st->tracker.status() == 200) {
    if (!openTarget(*st)) {
      return 0; // nothing to write into: stop the transfer
    }
  }
  return size * count;
}

size_t onDownloadBody(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<DownloadState*>(user);
  const size_t n = size * count;
  if (!st->tracker.final()) {
    return n;
  }
  if (st->tracker.status() != 200 || !st->file) {
    return 0; // the body of another answer is not wanted
  }
  std::string_view rest(data, n);
  while (!rest.empty()) {
    const ssize_t written = ::write(st->file.get(), rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return 0; // a short file; the caller's digest check catches it
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
  return n;
}

} // namespace

Result<Download> downloadToFile(const std::string& url, const std::string& path) {
  HttpRequest probe;
  probe.method = "GET";
  probe.url = url;
  if (auto ok = checkRequest(probe); !ok) {
    return std::unexpected(ok.error());
  }
  const auto& loaded = curlApi();
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  const CurlApi& api = *loaded;
  Easy easy(api);
  if (easy.get() == nullptr) {
    return fail("GET " + displayUrl(url) + ": cannot create a libcurl handle");
  }
  easy.setCommon(url);

  DownloadState st;
  st.path = path;
  easy.set(CURLOPT_HTTPGET, 1L);
  easy.set(CURLOPT_CONNECTTIMEOUT_MS, kDownloadConnectTimeoutMs);
  easy.set(CURLOPT_HEADERFUNCTION, &onDownloadHeader);
  easy.set(CURLOPT_HEADERDATA, static_cast<void*>(&st));
  easy.set(CURLOPT_WRITEFUNCTION, &onDownloadBody);
  easy.set(CURLOPT_WRITEDATA, static_cast<void*>(&st));

  const CURLcode code = api.easyPerform(easy.get());
  if (code != CURLE_OK && (code == CURLE_TOO_MANY_REDIRECTS || !st.tracker.final())) {
    return std::unexpected(transferError(api, easy, "GET", url, code));
  }
  Download result;
  result.status = st.tracker.status();
  if (result.status == 200 && !st.opened) {
    openTarget(st);
  }
  result.fileError = std::move(st.fileError);
  return result;
}

} // namespace kelvo
