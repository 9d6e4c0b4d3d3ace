#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/registration.hpp"
#include "util/error.hpp"

namespace kelvo {

// Every exchange with the tunnel service. The request URL is `server` followed by the path,
// joined as text; each request carries "Authorization: Bearer TOKEN". A token holding a control
// character is never put into a header: the exchange fails as if no response came.

// POST /v1/register (10 s). Errors: "cannot reach server: ...", "invalid response: ...",
// "server returned N: BODY".
Result<Registration> registerService(std::string_view server, std::string_view token, std::string_view name,
                                     const std::vector<int32_t>& ports);

// DELETE /v1/register/NAME (10 s). 204 and 404 are success; otherwise "server returned N", or
// the HTTP client's error when no response came.
Result<void> deregister(std::string_view server, std::string_view token, std::string_view name);

// GET /v1/services (5 s): the first record named exactly `name`; none for any failure.
std::optional<Registration> queryService(std::string_view server, std::string_view token, std::string_view name);

// GET /v1/services (5 s): the body of the answer, whatever its status; none when no response came.
std::optional<std::string> fetchServices(std::string_view server, std::string_view token);

// Picks the first record named exactly `name` from a /v1/services body (the first JSON value
// of it, read as an array). Shared by queryService and callers that fetch the list themselves.
std::optional<Registration> findRegistration(std::string_view body, std::string_view name);

enum class TokenCheck { Accepted, Rejected };

// GET /v1/services (5 s): 401 rejects the token, any other status accepts it. An error when no
// response came.
Result<TokenCheck> checkToken(std::string_view server, std::string_view token);

} // namespace kelvo
