#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kelvo::test {

// An HTTP proxy on 127.0.0.1 that answers every CONNECT with 200 and relays the tunnel to one
// fixed loopback port, whatever host was asked for. Lets a test send a client to a named host
// (through the proxy variables of the environment) without leaving the machine.
class ConnectProxy {
public:
  explicit ConnectProxy(int targetPort);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The authorities asked for ("host:port"), in order.
  std::vector<std::string> targets() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace kelvo::test
