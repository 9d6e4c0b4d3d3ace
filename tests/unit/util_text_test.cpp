#include "util/text.hpp"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAroundOnly) {
  EXPECT_EQ(trimSpace(" \t tok en\r\n"), "tok en");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trimSpace(" \n "), "");
}

} // namespace
} // namespace kelvo
