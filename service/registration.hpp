#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json_read.hpp"

namespace kelvo {

// The service's record of one registered service. Read from the service's JSON, never written.
struct Registration {
  std::string ServiceName;
  std::string Token;
  std::string ServerAddr;
  std::map<int32_t, int32_t> Ports;     // local port -> remote port
  std::string ClientTOML;               // the engine configuration text
  std::map<int32_t, std::string> URLs;  // local port -> public URL

  bool operator==(const Registration&) const = default;
};

// Decodes one JSON value into `out`: null leaves it empty; well-typed members are read even
// when another member has the wrong type, whose error is then returned.
Result<void> decodeRegistration(const Json& value, Registration& out);

// The body of a register request: {"ports":[...],"service_name":"..."} with no white space.
std::string registerBody(std::string_view name, const std::vector<int32_t>& ports);

} // namespace kelvo
