#include "util/text.hpp"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAroundOnly) {
  EXPECT_EQ(trimSpace(" \t tok en\r\n"), "tok en");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace("\xFFx "), "\xFFx");
}

TEST(ToLower, AsciiChangesOnlyLettersAndUnicodeUsesSimpleMapping) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"My-App", "my-app"},
      {"a\tB", "a\tb"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},               // ÄRGER
      {"A\xFF", "a\xEF\xBF\xBD"},                       // invalid byte becomes U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // an encoded surrogate: one each
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong form
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toLower(c.in), c.out);
  }
}

TEST(EqualFold, IgnoresCaseIncludingUnicode) {
  EXPECT_TRUE(equalFold("Service_Name", "service_name"));
  EXPECT_TRUE(equalFold("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(equalFold("name", "names"));
  EXPECT_FALSE(equalFold("pid", "pld"));
}

TEST(ReplaceAll, ReplacesNonOverlappingLeftToRight) {
  EXPECT_EQ(replaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replaceAll("127.0.0.10:80", "127.0.0.1", "0.0.0.0"), "0.0.0.00:80");
  EXPECT_EQ(replaceAll("x", "", "y"), "x");
}

TEST(EscapePathSegment, KeepsSafeNamesAndEncodesTheRest) {
  EXPECT_EQ(escapePathSegment("my-app-2"), "my-app-2");
  EXPECT_EQ(escapePathSegment("a/b c?%"), "a%2Fb%20c%3F%25");
  EXPECT_EQ(escapePathSegment("\xC3\xA4"), "%C3%A4");
}

} // namespace
} // namespace kelvo
