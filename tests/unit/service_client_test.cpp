/*
 * Tests the service client's four exchanges, register, deregister, query and token check, against
 * an in-process fake HTTP service. The fake records every request and can be scripted per "METHOD
 * path" with a status, a body and a delay. The fixture unsets certificate and proxy variables
 * through env, so settings from the host don't change where the client connects or what it trusts.
 * Tests can also set SSL_CERT_FILE through env. The tests cover the exact wire form of each
 * request, how each status and body maps to a result or an error message, unreachable or malformed
 * server addresses, tokens with control characters, a timeout, and certificate checking over TLS.
 */
#include "service/client.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_tls.hpp"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;

// Builds a scripted answer with the default delay.
ScriptedAnswer answer(int status, std::string body) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Nothing listens at this address (port 1 on loopback refuses).
constexpr const char* kUnreachable = "http://127.0.0.1:1";

class ServiceClient : public ::testing::Test {
protected:
  ServiceClient() {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY"}) {
      env.unset(name);
    }
  }
  ScopedEnv env;
  FakeService fake;
};

TEST_F(ServiceClient, SendsEachExchangeInItsWireForm) {
  // The client appends paths to the base as given, so a trailing slash yields "//v1/..." paths;
  // the last call, without the slash, yields a single one.
  const std::string base = fake.url() + "/";
  (void)registerService(base, "tok", "api", {3000, 8080, 3000});
  (void)deregister(base, "tok", "a b/c");
  (void)queryService(base, "tok", "api");
  (void)checkToken(base, "tok");
  (void)deregister(fake.url(), "tok", "api-1");

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 5u);
  // Ports keep their order and duplicates, keys come alphabetically, and there is no white space.
  const std::string body = R"({"ports":[3000,8080,3000],"service_name":"api"})";
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "//v1/register");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[1].method, "DELETE");
  // The name is percent-encoded, slash included: "a b/c" becomes "a%20b%2Fc".
  EXPECT_EQ(requests[1].path, "//v1/register/a%20b%2Fc");
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].path, "//v1/services");
  // The token check uses the same GET /v1/services as the query.
  EXPECT_EQ(requests[3].method, "GET");
  EXPECT_EQ(requests[3].path, "//v1/services");
  EXPECT_EQ(requests[4].path, "/v1/register/api-1");
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].header("authorization"), "Bearer tok");
    // The bearer header must appear exactly once per request.
    EXPECT_EQ(requests[i].headers.count("authorization"), 1u);
    // Only the register POST carries a body and a content type.
    if (i > 0) {
      EXPECT_EQ(requests[i].body, "");
      EXPECT_EQ(requests[i].headers.count("content-type"), 0u);
    }
  }
}

TEST_F(ServiceClient, RegisterQueryDeregisterAgainstTheService) {
  const auto registration = registerService(fake.url(), "tok", "api", {3000, 8080});
  ASSERT_TRUE(registration) << registration.error().message;
  EXPECT_EQ(registration->ServiceName, "api");
  EXPECT_EQ(registration->Ports, (std::map<int32_t, int32_t>{{3000, 23000}, {8080, 28080}}));
  EXPECT_EQ(registration->URLs.size(), 2u);
  // The client TOML keeps the CA path placeholder and holds a local_addr line for each registered
  // port.
  EXPECT_NE(registration->ClientTOML.find("__CA_PATH__"), std::string::npos);
  EXPECT_NE(registration->ClientTOML.find("local_addr = \"127.0.0.1:8080\""), std::string::npos);

  EXPECT_EQ(queryService(fake.url(), "tok", "api"), registration.value());
  EXPECT_TRUE(deregister(fake.url(), "tok", "api"));
  EXPECT_EQ(queryService(fake.url(), "tok", "api"), std::nullopt);
  // The second deregistration gets 404, which counts as success.
  EXPECT_TRUE(deregister(fake.url(), "tok", "api")); // 404: already gone
}

TEST_F(ServiceClient, RegisterHandlesEachAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string error; // empty: success; ends in "..." : the error begins so
  } cases[] = {
      {201, "null", ""},
      {200, R"({"service_name":"api","ports":{"3000":23000}})", ""},
      {200, "", "invalid response: unexpected end of JSON input"},
      {201, " \n", "invalid response: unexpected end of JSON input"},
      {200, R"({"ports":{"web":1}})", "invalid response: ..."},
      {200, R"({"service_name":"api"} {})", "invalid response: ..."},
      {200, "[]", "invalid response: ..."},
      {409, "name taken\n", "server returned 409: name taken\n"},
      {500, "", "server returned 500: "},
      {204, "", "server returned 204: "},
  };
  // 201 and 200 both succeed, even with a "null" body, but 204 does not. An empty or blank body is
  // an input-end error. A second JSON value after the first, or a non-object, is an invalid
  // response. Other statuses give "server returned N: " followed by the body verbatim.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    fake.script("POST /v1/register", answer(c.status, c.body));
    const auto result = registerService(fake.url(), "tok", "api", {3000});
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message;
    } else if (c.error.ends_with("...")) {
      ASSERT_FALSE(result);
      // Drops the trailing "..." and checks the prefix. For example, "invalid response: ..."
      // leaves an 18-character prefix, and the message must be longer than that, so some detail
      // follows.
      EXPECT_TRUE(result.error().message.starts_with(c.error.substr(0, c.error.size() - 3))) << result.error().message;
      EXPECT_GT(result.error().message.size(), c.error.size() - 3);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
    }
  }
  fake.script("POST /v1/register", answer(201, "null"));
  // A "null" body decodes to an all-empty registration.
  EXPECT_EQ(registerService(fake.url(), "tok", "api", {3000}).value(), Registration{});
  fake.script("POST /v1/register", answer(200, R"({"service_name":"api","ports":{"3000":23000}})"));
  EXPECT_EQ(registerService(fake.url(), "tok", "api", {3000})->Ports, (std::map<int32_t, int32_t>{{3000, 23000}}));
}

TEST_F(ServiceClient, DeregisterAcceptsOnly204And404) {
  struct Case {
    int status;
    std::string error;
  } cases[] = {{204, ""}, {404, ""}, {200, "server returned 200"}, {401, "server returned 401"},
               {500, "server returned 500"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The body is ignored, and the error names only the status.
    fake.script("DELETE /v1/register", answer(c.status, "body is not read"));
    const auto result = deregister(fake.url(), "tok", "api");
    EXPECT_EQ(result ? std::string() : result.error().message, c.error);
  }
}

TEST_F(ServiceClient, QueryServicePicksTheFirstExactMatch) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> serverAddr; // of the record found
  } cases[] = {
      {200, R"([{"service_name":"api","server_addr":"first"},{"service_name":"api","server_addr":"second"}])", "first"},
      {500, R"([{"service_name":"other"},{"service_name":"api","server_addr":"any status"}])", "any status"},
      {200, R"([{"service_name":"API","server_addr":"case"}])", std::nullopt},
      {200, R"([{"service_name":"api ","server_addr":"space"}])", std::nullopt},
      {200, R"([{"service_name":"api","ports":{"x":1},"server_addr":"partial"}])", "partial"},
      {200, R"([1,"x",{"Service_Name":"api","server_addr":"after junk"}])", "after junk"},
      {200, R"([{"service_name":"api","server_addr":"first value"}] trailing {)", "first value"},
      {401, R"({"service_name":"api","error":"unauthorized"})", std::nullopt},
      {200, R"([{"service_name":"api","server_addr":"cut")", std::nullopt},
      {200, "", std::nullopt},
      {200, "[]", std::nullopt},
  };
  // The status is not checked, so a 500 still yields a match. Names compare with exact case and
  // spacing. Non-object elements are skipped, and a member key such as "Service_Name" still
  // matches without case. A bad member doesn't discard its record. Trailing text after the array
  // is ignored. A top-level object, a cut-off body, an empty body and an empty array all give no
  // result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.script("GET /v1/services", answer(c.status, c.body));
    const auto found = queryService(fake.url(), "tok", "api");
    ASSERT_EQ(found.has_value(), c.serverAddr.has_value());
    if (found) {
      EXPECT_EQ(found->ServerAddr, *c.serverAddr);
      EXPECT_EQ(found->ServiceName, "api");
    }
  }
}

TEST_F(ServiceClient, TokenCheckRejectsOnlyOn401) {
  // 401 comes last so that every accepted status is tried first; only 401 means rejected, and 403
  // and 500 count as accepted.
  for (const int status : {200, 204, 403, 404, 500, 401}) {
    SCOPED_TRACE(status);
    fake.script("GET /v1/services", answer(status, "{}"));
    const auto result = checkToken(fake.url(), "tok");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, status == 401 ? TokenCheck::Rejected : TokenCheck::Accepted);
  }
}

TEST_F(ServiceClient, NoResponseIsReportedPerExchange) {
  // A refused port, a string that is no URL, and an unclosed IPv6 bracket all fail before any
  // answer arrives.
  for (const std::string& server : {std::string(kUnreachable), std::string("not a url"), std::string("http://[::1")}) {
    SCOPED_TRACE(server);
    const auto registered = registerService(server, "tok", "api", {3000});
    ASSERT_FALSE(registered);
    EXPECT_TRUE(registered.error().message.starts_with("cannot reach server: ")) << registered.error().message;
    ASSERT_TRUE(registered.error().cause);
    // Register wraps the underlying error as its cause and repeats its message after the "cannot
    // reach server: " prefix; deregister reports a failure without that prefix.
    EXPECT_EQ(registered.error().message, "cannot reach server: " + registered.error().cause->message);

    const auto removed = deregister(server, "tok", "api");
    ASSERT_FALSE(removed);
    EXPECT_FALSE(removed.error().message.starts_with("cannot reach server")) << removed.error().message;
    EXPECT_FALSE(removed.error().message.empty());

    EXPECT_EQ(queryService(server, "tok", "api"), std::nullopt);
    EXPECT_FALSE(checkToken(server, "tok"));
  }
}

TEST_F(ServiceClient, TokenWithAControlCharacterIsNeverSent) {
  // The length-3 constructor keeps the NUL byte inside the token. Newline, CR, tab, DEL, escape
  // and NUL are all refused before sending.
  for (const std::string& token : {std::string("a\nb"), std::string("a\rb"), std::string("a\tb"), std::string("a\x7f"),
                                  std::string("\x1b[0m"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(token);
    const auto registered = registerService(fake.url(), token, "api", {3000});
    ASSERT_FALSE(registered);
    EXPECT_TRUE(registered.error().message.starts_with("cannot reach server: ")) << registered.error().message;
    EXPECT_FALSE(deregister(fake.url(), token, "api"));
    EXPECT_EQ(queryService(fake.url(), token, "api"), std::nullopt);
    const auto checked = checkToken(fake.url(), token);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().message.find("control character"), std::string::npos) << checked.error().message;
  }
  // No request reached the fake for any of these tokens.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ServiceClient, TokenCheckGivesUpAfterFiveSeconds) {
  // The 30-second delay outlasts the token check's limit, so it must end with a timeout error.
  ScriptedAnswer late = answer(200, "[]");
  late.delay = 30s; // ended early when the fake service goes
  fake.script("GET /v1/services", late);
  const auto result = checkToken(fake.url(), "tok");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("timed out"), std::string::npos) << result.error().message;
}

TEST_F(ServiceClient, VerifiesTheServiceCertificate) {
  FakeServiceOptions options;
  options.certFile = serverCertFile();
  options.keyFile = serverKeyFile();
  FakeService secure(options);
  // SSL_CERT_FILE was unset in the constructor, so the test CA is unknown and verification fails.
  EXPECT_FALSE(checkToken(secure.url(), "tok"));
  env.set("SSL_CERT_FILE", testCaFile());
  const auto result = checkToken(secure.url(), "tok");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, TokenCheck::Accepted);
  // Only the second check reached the fake with a request, so exactly one GET is counted.
  EXPECT_EQ(secure.count("GET"), 1u);
}

} // namespace
} // namespace kelvo::test
