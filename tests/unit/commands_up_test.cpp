/*
 * Fixes how parsePorts behaves. It splits on commas, trims each piece, reads it as decimal with an
 * optional sign, and keeps values from 1 to 65535 in order, duplicates included. On failure the
 * error message is exactly the first bad piece after trimming, which is empty for an empty piece.
 */
#include "commands/up.hpp"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(ParsePorts, AcceptsTrimmedSignedDecimalPiecesInRange) {
  struct Case {
    const char* text;
    std::vector<int32_t> ports;
  } cases[] = {
      {"8080", {8080}},
      {" 8080 , 3000 ", {8080, 3000}},
      {"1,65535", {1, 65535}},
      {"080", {80}},
      {"+443", {443}},
      {"80,80", {80, 80}},
      {"\t22\xC2\xA0", {22}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ports = parsePorts(c.text);
    ASSERT_TRUE(ports);
    EXPECT_EQ(*ports, c.ports);
  }
}

TEST(ParsePorts, NamesTheFirstBadPieceTrimmed) {
  struct Case {
    const char* text;
    const char* bad;
  } cases[] = {
      {"0", "0"},         {"65536", "65536"}, {"-1", "-1"},          {"80a", "80a"},
      {"80,,81", ""},     {"80,", ""},        {",80", ""},           {"1, x ,y", "x"},
      {"+", "+"},         {"1 2", "1 2"},     {"99999999999", "99999999999"}, {"0x50", "0x50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ports = parsePorts(c.text);
    ASSERT_FALSE(ports);
    // Out-of-range text such as 99999999999, and hex such as 0x50, are rejected whole rather than
    // partly read.
    EXPECT_EQ(ports.error().message, c.bad);
  }
}

} // namespace
} // namespace kelvo
