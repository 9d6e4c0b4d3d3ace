#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace kelvo {

// The one HTTP client of the program. libcurl is loaded the first time an exchange starts, so
// commands that never talk to the network do not pay for loading it.
//
// Every exchange: TLS verified against the system's roots, or against SSL_CERT_FILE /
// SSL_CERT_DIR when those are set; proxies from the environment's proxy variables; redirects
// followed, at most 10; no user agent of our own.

struct HttpRequest {
  std::string method; // "GET", "POST", "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;          // sent with its length declared
  std::chrono::milliseconds timeout{0};     // whole exchange; 0 means none
  // False: the body is not wanted; the exchange ends as soon as the status has arrived and the
  // response comes back with an empty body (bodyComplete false when one was on its way).
  bool readBody = true;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // False when reading the body failed or timed out after the status had arrived; `body` then
  // holds what was read so far.
  bool bodyComplete = true;
};

// Sends one request. An error means no response arrived (connection, TLS, time limit, a URL
// that does not parse, libcurl missing...).
Result<HttpResponse> sendRequest(const HttpRequest& request);

struct Download {
  long status = 0;
  // Set when the status was 200 but the target file could not be created; the file-system
  // error itself, unwrapped.
  std::optional<Error> fileError;
};

// GET `url` with no overall time limit (connecting gives up after 30 s). When the final status
// is 200 the body is streamed into `path`, created with mode 0666 less the umask or truncated;
// for any other status no file is made. An error means no response arrived.
Result<Download> downloadToFile(const std::string& url, const std::string& path);

} // namespace kelvo
