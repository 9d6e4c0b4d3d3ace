#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvo::test {

// A fresh temporary directory set as HOME for the test, removed afterwards. The state
// directory is home() + "/.kelvo".
class TempHome : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& home() const { return home_; }
  std::string stateDir() const { return home_ + "/.kelvo"; }

private:
  std::string home_;
  std::string savedHome_;
  bool hadHome_ = false;
};

// Small file helpers for fixtures. They fail the test on error.
void writeText(const std::string& path, std::string_view content, unsigned mode = 0600);
std::string readText(const std::string& path);
unsigned fileMode(const std::string& path); // permission bits, e.g. 0600
std::string makeTempDir();
void removeTree(const std::string& path);

} // namespace kelvo::test
