/*
 * Builds every request to the tunnel service and turns its answers into results. Each public call
 * first gets a request from serviceRequest, which refuses a token holding a control character.
 * send then either passes that refusal on unchanged or hands the request to the HTTP client, so a
 * bad token ends the exchange before anything is sent. Register and deregister use the longer
 * timeout and the list queries the shorter one.
 */
#include "service/client.hpp"

#include <chrono>

#include "util/http.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace kelvo {

namespace {

using namespace std::chrono_literals;

constexpr auto kChangeTimeout = 10s; // register and deregister
constexpr auto kQueryTimeout = 5s;   // the services list

// Builds a request to `server` + `path`. A token that holds a control character would corrupt
// the request's header block, so it is refused here and nothing is sent.
Result<HttpRequest> serviceRequest(std::string_view method, std::string_view server, std::string_view path,
                                   std::string_view token, std::chrono::milliseconds timeout) {
  // Every byte below 0x20 (CR and LF included) and 0x7f are refused; bytes 0x80 and above pass, so
  // a multi-byte UTF-8 token is sent as it is.
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return fail("the API token contains a control character and cannot be sent");
    }
  }
  HttpRequest request;
  request.method = method;
  request.url = std::string(server) + std::string(path);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.timeout = timeout;
  return request;
}

// Lets each public call forward a refused request and a missing response through one path, keeping
// the refusal's own error.
Result<HttpResponse> send(const Result<HttpRequest>& request) {
  if (!request) {
    return std::unexpected(request.error());
  }
  return sendRequest(*request);
}

} // namespace

Result<Registration> registerService(std::string_view server, std::string_view token, std::string_view name,
                                     const std::vector<int32_t>& ports) {
  auto request = serviceRequest("POST", server, "/v1/register", token, kChangeTimeout);
  // Headers and body are added only to a request that was built; a refused one still goes to send,
  // which returns its error.
  if (request) {
    request->headers.emplace_back("Content-Type", "application/json");
    request->body = registerBody(name, ports);
  }
  const auto response = send(request);
  if (!response) {
    return std::unexpected(wrap("cannot reach server", response.error()));
  }
  // A body cut off while reading is used as far as it got; decoding then decides.
  if (response->status != 200 && response->status != 201) {
    // Any status but 200 or 201 fails with the raw body in the message; for example, 409 with body
    // "taken" gives "server returned 409: taken".
    return fail("server returned " + std::to_string(response->status) + ": " + response->body);
  }
  const auto json = parseJson(response->body);
  if (!json) {
    return std::unexpected(wrap("invalid response", json.error()));
  }
  Registration registration;
  if (auto decoded = decodeRegistration(*json, registration); !decoded) {
    return std::unexpected(wrap("invalid response", decoded.error()));
  }
  return registration;
}

Result<void> deregister(std::string_view server, std::string_view token, std::string_view name) {
  auto request = serviceRequest("DELETE", server, "/v1/register/" + escapePathSegment(name), token, kChangeTimeout);
  if (request) {
    // Only the status decides the outcome, so the body is not read.
    request->readBody = false;
  }
  const auto response = send(request);
  if (!response) {
    return std::unexpected(response.error());
  }
  // 404 counts as done: a registration the service no longer holds leaves nothing to remove.
  if (response->status != 204 && response->status != 404) {
    return fail("server returned " + std::to_string(response->status));
  }
  return {};
}

std::optional<Registration> queryService(std::string_view server, std::string_view token, std::string_view name) {
  const auto response = send(serviceRequest("GET", server, "/v1/services", token, kQueryTimeout));
  if (!response) {
    return std::nullopt;
  }
  return findRegistration(response->body, name);
}

std::optional<Registration> findRegistration(std::string_view body, std::string_view name) {
  const auto json = parseFirstJson(body);
  // A body whose first value is not an array gives none; an empty array also gives none, because
  // its loop finds nothing.
  if (!json || !json->is_array()) {
    return std::nullopt;
  }
  for (const auto& item : *json) {
    // A record with a badly typed member still counts with the members that did decode.
    Registration registration;
    (void)decodeRegistration(item, registration);
    // Records are compared on ServiceName alone, byte for byte; the first match wins and any later
    // duplicate is never looked at.
    if (registration.ServiceName == name) {
      return registration;
    }
  }
  return std::nullopt;
}

Result<TokenCheck> checkToken(std::string_view server, std::string_view token) {
  auto request = serviceRequest("GET", server, "/v1/services", token, kQueryTimeout);
  if (request) {
    request->readBody = false;
  }
  const auto response = send(request);
  if (!response) {
    return std::unexpected(response.error());
  }
  // Only 401 rejects; 403 or 500 still accept, since the check asks only whether the token was
  // refused.
  return response->status == 401 ? TokenCheck::Rejected : TokenCheck::Accepted;
}

} // namespace kelvo
