/*
 * Tests decoding a registration from parsed JSON and building the register request body.
 * decodeText parses the text, decodes it into a fresh Registration and returns the partly filled
 * struct along with any error message. This lets tests check that decoding reads the good members
 * even when another member is bad. The body tests pin down the exact bytes: key order, port order
 * and duplicates, and how the service name is escaped.
 */
#include "service/registration.hpp"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

Registration decodeText(std::string_view text, std::string* error = nullptr) {
  const auto json = parseJson(text);
  EXPECT_TRUE(json) << text;
  Registration out;
  const auto result = decodeRegistration(*json, out);
  // The error message is written only when the caller asks for it; an empty string means success.
  if (error != nullptr) {
    *error = result ? std::string() : result.error().message;
  }
  return out;
}

TEST(DecodeRegistration, ReadsEveryMember) {
  std::string error;
  const Registration r = decodeText(
      R"({"service_name":"api","token":"t","server_addr":"tunnel:2333","ports":{"3000":23000,"8080":28080},)"
      R"("client_toml":"[client]\n","urls":{"3000":"https://a.example"},"extra":[1,2]})",
      &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(r.ServiceName, "api");
  EXPECT_EQ(r.Token, "t");
  EXPECT_EQ(r.ServerAddr, "tunnel:2333");
  EXPECT_EQ(r.Ports, (std::map<int32_t, int32_t>{{3000, 23000}, {8080, 28080}}));
  EXPECT_EQ(r.ClientTOML, "[client]\n");
  EXPECT_EQ(r.URLs, (std::map<int32_t, std::string>{{3000, "https://a.example"}}));
}

// An exact-case member wins wherever it stands; without one, the first case-insensitive match is
// taken, so "upper" beats the later "mixed".
TEST(DecodeRegistration, MatchesMemberNamesExactlyThenWithoutCase) {
  std::string error;
  const Registration r = decodeText(R"({"SERVICE_NAME":"upper","Client_Toml":"x","Service_name":"mixed",)"
                                    R"("service_name":"exact"})",
                                    &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(r.ServiceName, "exact");
  EXPECT_EQ(r.ClientTOML, "x");
  EXPECT_EQ(decodeText(R"({"SERVICE_NAME":"upper","Service_name":"mixed"})").ServiceName, "upper");
}

TEST(DecodeRegistration, NullAndMissingMembersLeaveFieldsEmpty) {
  std::string error;
  EXPECT_EQ(decodeText("null", &error), Registration{});
  EXPECT_EQ(error, "");
  EXPECT_EQ(decodeText(R"({"service_name":null,"ports":null})", &error), Registration{});
  EXPECT_EQ(error, "");
  EXPECT_EQ(decodeText("{}", &error), Registration{});
  EXPECT_EQ(error, "");
}

// Errors here include a non-numeric key, a key above int32 range (2147483648), a string or
// fractional value, an array where an object belongs, and a wrongly typed token.
TEST(DecodeRegistration, BadlyTypedMembersAreErrorsButTheRestIsRead) {
  struct Case {
    const char* json;
  } cases[] = {
      {R"({"service_name":"api","ports":{"web":1}})"},
      {R"({"service_name":"api","ports":{"2147483648":1}})"},
      {R"({"service_name":"api","ports":{"1":"2"}})"},
      {R"({"service_name":"api","ports":{"1":1.5}})"},
      {R"({"service_name":"api","ports":[1]})"},
      {R"({"service_name":"api","urls":{"1":2}})"},
      {R"({"service_name":"api","urls":{"x":"u"}})"},
      {R"({"service_name":"api","token":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string error;
    EXPECT_EQ(decodeText(c.json, &error).ServiceName, "api");
    EXPECT_NE(error, "");
  }
  std::string error;
  // Valid entries are kept and the bad "x" entry is skipped; negative numbers and 2147483647 are
  // accepted.
  const Registration r = decodeText(R"({"service_name":"api","ports":{"-1":-5,"x":1,"2147483647":7}})", &error);
  EXPECT_NE(error, "");
  EXPECT_EQ(r.Ports, (std::map<int32_t, int32_t>{{-1, -5}, {2147483647, 7}}));
}

TEST(DecodeRegistration, NonObjectIsAnError) {
  for (const char* json : {"[]", "1", "\"x\"", "true"}) {
    SCOPED_TRACE(json);
    std::string error;
    EXPECT_EQ(decodeText(json, &error), Registration{});
    EXPECT_NE(error, "");
  }
}

TEST(RegisterBody, KeepsPortOrderAndDuplicatesWithoutWhiteSpace) {
  // "ports" always comes before "service_name"; an empty name is written as "".
  EXPECT_EQ(registerBody("api", {3000, 8080}), R"({"ports":[3000,8080],"service_name":"api"})");
  EXPECT_EQ(registerBody("api", {8080, 3000, 8080}), R"({"ports":[8080,3000,8080],"service_name":"api"})");
  EXPECT_EQ(registerBody("", {1}), R"({"ports":[1],"service_name":""})");
}

TEST(RegisterBody, EscapesTheName) {
  EXPECT_EQ(registerBody("a<b>&\"\\\n\x01\u2028\u2029\xff-\u00e9", {1}),
            R"({"ports":[1],"service_name":"a\u003cb\u003e\u0026\"\\\n\u0001\u2028\u2029\ufffd-)"
            "\u00e9\"}");
}

} // namespace
} // namespace kelvo
