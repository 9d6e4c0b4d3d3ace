/*
 * Reads a registration out of the service's JSON and writes the JSON body of a register request.
 */
#include "service/registration.hpp"

#include "util/json_write.hpp"

namespace kelvo {

Result<void> decodeRegistration(const Json& value, Registration& out) {
  ObjectReader reader(value, "a registration");
  reader.text("service_name", out.ServiceName);
  reader.text("token", out.Token);
  reader.text("server_addr", out.ServerAddr);
  reader.intMap("ports", out.Ports);
  reader.text("client_toml", out.ClientTOML);
  reader.textMap("urls", out.URLs);
  return reader.result();
}

std::string registerBody(std::string_view name, const std::vector<int32_t>& ports) {
  // Members in byte order of their names, no white space.
  std::string body = "{\"ports\":[";
  // A comma goes before every port but the first: ports {8080, 3000} give "[8080,3000]", and no
  // ports give "[]".
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) {
      body += ',';
    }
    appendJsonInt(body, ports[i]);
  }
  body += "],\"service_name\":";
  appendJsonString(body, name);
  body += '}';
  return body;
}

} // namespace kelvo
