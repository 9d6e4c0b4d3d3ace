#include "util/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_home.hpp"

namespace kelvo::test {
namespace {

class Sha256File : public ::testing::Test {
protected:
  void SetUp() override { dir_ = makeTempDir(); }
  void TearDown() override { removeTree(dir_); }
  std::string dir_;
};

TEST_F(Sha256File, DigestsKnownContentsAsLowercaseHex) {
  struct Case {
    std::string content;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // A million bytes: spans many read buffers.
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    const std::string path = dir_ + "/data";
    writeText(path, c.content);
    auto digest = sha256File(path);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, c.digest);
  }
}

TEST_F(Sha256File, MissingFileIsAnErrorNamingThePath) {
  auto digest = sha256File(dir_ + "/absent");
  ASSERT_FALSE(digest);
  EXPECT_NE(digest.error().message.find(dir_ + "/absent"), std::string::npos);
}

} // namespace
} // namespace kelvo::test
