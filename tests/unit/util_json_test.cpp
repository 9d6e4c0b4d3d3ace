#include <gtest/gtest.h>

#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace kelvo {
namespace {

TEST(JsonWrite, EscapesExactlyTheListedCharacters) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x1b\x1f", 3), R"("\u0000\u001b\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"x\xFFy", R"("x\ufffdy")"},
      {"\x7f\xC3\xA4/", "\"\x7f\xC3\xA4/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonRead, ParsesOneValueWithSpaceAroundAndRejectsTheRest) {
  EXPECT_TRUE(parseJson(" {\"a\":1}\n"));
  EXPECT_TRUE(parseJson("null"));
  const auto empty = parseJson("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "unexpected end of JSON input");
  EXPECT_FALSE(parseJson("{} {}"));
  EXPECT_FALSE(parseJson("{\"a\":"));
}

TEST(JsonRead, FirstValueIgnoresWhatFollows) {
  const auto v = parseFirstJson("[1,2] trailing garbage");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 2u);
  EXPECT_FALSE(parseFirstJson("garbage [1]"));
}

TEST(JsonRead, InvalidUtf8InsideStringsReadsAsReplacementCharacter) {
  const auto v = parseJson("{\"name\":\"a\xFF\"}");
  ASSERT_TRUE(v);
  std::string name;
  ObjectReader reader(*v, "record");
  reader.text("name", name);
  EXPECT_EQ(name, "a\xEF\xBF\xBD");
}

TEST(JsonRead, MatchesMembersExactlyThenIgnoringCase) {
  const auto v = parseJson(R"({"NAME":"caseless","name":"exact","Pid":7})");
  ASSERT_TRUE(v);
  std::string name;
  int64_t pid = 0;
  ObjectReader reader(*v, "record");
  reader.text("name", name);
  reader.int64("pid", pid);
  EXPECT_TRUE(reader.result());
  EXPECT_EQ(name, "exact");
  EXPECT_EQ(pid, 7);
}

TEST(JsonRead, TypeMismatchesAreReportedButWellTypedMembersStillRead) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"pid":"12"})", false},
      {R"({"pid":1.5})", false},
      {R"({"pid":9223372036854775807})", true},
      {R"({"pid":9223372036854775808})", false},
      {R"({"pid":-9223372036854775808})", true},
      {R"({"pid":null,"name":null})", true},
      {R"({"name":5})", false},
      {R"([])", false},
      {R"(null)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto v = parseJson(c.json);
    ASSERT_TRUE(v);
    std::string name;
    int64_t pid = 0;
    ObjectReader reader(*v, "record");
    reader.text("name", name);
    reader.int64("pid", pid);
    EXPECT_EQ(static_cast<bool>(reader.result()), c.ok);
  }
  const auto mixed = parseJson(R"({"pid":"x","name":"kept"})");
  ASSERT_TRUE(mixed);
  std::string name;
  int64_t pid = 0;
  ObjectReader reader(*mixed, "record");
  reader.int64("pid", pid);
  reader.text("name", name);
  EXPECT_FALSE(reader.result());
  EXPECT_EQ(name, "kept");
}

TEST(JsonRead, MapsAreKeyedByDecimal32BitIntegers) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"m":{"8080":20080,"+80":1,"-5":2,"007":3}})", true},
      {R"({"m":{"abc":1}})", false},
      {R"({"m":{"2147483648":1}})", false},
      {R"({"m":{"-2147483648":1}})", true},
      {R"({"m":{"80":"x"}})", false},
      {R"({"m":{"80":4294967296}})", false},
      {R"({"m":[]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto v = parseJson(c.json);
    ASSERT_TRUE(v);
    std::map<int32_t, int32_t> m;
    ObjectReader reader(*v, "record");
    reader.intMap("m", m);
    EXPECT_EQ(static_cast<bool>(reader.result()), c.ok);
  }
  const auto v = parseJson(R"({"m":{"+80":1,"007":3}})");
  std::map<int32_t, int32_t> m;
  ObjectReader reader(*v, "record");
  reader.intMap("m", m);
  EXPECT_EQ(m, (std::map<int32_t, int32_t>{{7, 3}, {80, 1}}));
}

} // namespace
} // namespace kelvo
