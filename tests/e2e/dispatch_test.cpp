#include <gtest/gtest.h>

#include "cli/usage.hpp"
#include "tests/support/run_cli.hpp"

namespace kelvo::test {
namespace {

TEST(Dispatch, VersionPrintsTheVersionLine) {
  const auto result = runCli({"version", "extra"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string(kVersionText) + "\n");
  EXPECT_EQ(result.err, "");
}

} // namespace
} // namespace kelvo::test
