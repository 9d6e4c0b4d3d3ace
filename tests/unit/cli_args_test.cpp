/*
 * Tests the argument helpers by installing a synthetic argv through setArgs and then calling
 * envOrFlag and hasFlag. The tables fix the precedence: a non-empty environment variable first,
 * then the value after the first exact flag, then the default. They also show that setArgs blanks
 * token values in the argv buffers while lookups still return them.
 */
#include "cli/args.hpp"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

// Sets the argument list from literals, as main would, keeping the buffers alive.
class Args {
public:
  // storage_ owns the strings and argv_ points into them, so both must outlive every lookup.
  // setArgs gets a null-terminated array, as main's argv is.
  explicit Args(std::vector<std::string> list) : storage_(std::move(list)) {
    for (auto& s : storage_) {
      argv_.push_back(s.data());
    }
    argv_.push_back(nullptr);
    // setArgs may write into these buffers, as the token-blanking test shows.
    setArgs(static_cast<int>(storage_.size()), argv_.data());
  }
  const std::string& raw(size_t i) const { return storage_[i]; }

private:
  std::vector<std::string> storage_;
  std::vector<char*> argv_;
};

TEST(EnvOrFlag, FollowsEnvironmentThenFirstFlagWithValueThenDefault) {
  struct Case {
    std::vector<std::string> argv;
    const char* env; // KELVO_TEST_SETTING, or null for unset
    std::string want;
  } cases[] = {
      {{"kelvo", "up", "--name", "a", "--name", "b"}, nullptr, "a"},
      {{"kelvo", "up", "--name", "x"}, "env", "env"},
      {{"kelvo", "up", "--name", "x"}, "", "x"},
      {{"kelvo", "up", "--name"}, nullptr, "def"},
      {{"kelvo", "up", "--name=x"}, nullptr, "def"},
      {{"kelvo", "up", "--name", "--daemon"}, nullptr, "--daemon"},
      {{"kelvo", "up", "--name", ""}, nullptr, ""},
      {{"kelvo", "up", "--name", " spaced "}, nullptr, " spaced "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Args args(c.argv);
    // An empty string is set, not unset, and the "" row still expects the flag value, so an empty
    // variable counts as absent.
    if (c.env) {
      ::setenv("KELVO_TEST_SETTING", c.env, 1);
    } else {
      ::unsetenv("KELVO_TEST_SETTING");
    }
    EXPECT_EQ(envOrFlag("KELVO_TEST_SETTING", "--name", "def"), c.want);
  }
  ::setenv("KELVO_TEST_SETTING", "env", 1);
  Args args({"kelvo", "down", "--name", "flag"});
  // An empty environment name skips the environment, even though KELVO_TEST_SETTING is set here.
  EXPECT_EQ(envOrFlag("", "--name", ""), "flag");
  ::unsetenv("KELVO_TEST_SETTING");
}

TEST(HasFlag, MatchesWholeArgumentsAnywhere) {
  Args args({"kelvo", "up", "--name", "-d", "--all=1"});
  EXPECT_TRUE(hasFlag("-d"));
  EXPECT_TRUE(hasFlag("--name"));
  // "--all=1" does not match "--all": only whole arguments count.
  EXPECT_FALSE(hasFlag("--all"));
  EXPECT_FALSE(hasFlag("--daemon"));
}

TEST(SetArgs, BlanksTokenValuesInTheProcessArgumentsButKeepsThemForLookups) {
  Args args({"kelvo", "login", "--token", "secret", "--token", "other"});
  // strlen reads the C buffer directly, where the blanking shows as a leading NUL.
  EXPECT_EQ(std::strlen(args.raw(3).c_str()), 0u);
  EXPECT_EQ(std::strlen(args.raw(5).c_str()), 0u);
  EXPECT_EQ(envOrFlag("", "--token", ""), "secret");
}

} // namespace
} // namespace kelvo
