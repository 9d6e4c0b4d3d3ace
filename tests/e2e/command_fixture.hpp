#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/tunnel_state.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/run_cli.hpp"
#include "tests/support/temp_home.hpp"

namespace kelvo::test {

// A temporary HOME, a fake service on loopback and the fake engine first on PATH: what the
// commands' end-to-end tests share.
class CommandTest : public TempHome {
protected:
  // Runs kelvo with extra environment variables on top of the test's own.
  CliResult kelvo(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    CliOptions options;
    options.env = env;
    return runCli(args, options);
  }

  // Writes a record file as `up` would have.
  void writeRecord(const tunnelState& st) { writeText(stateDir() + "/" + st.Name + ".state.json", encodeState(st)); }

  std::string recordPath(const std::string& name) const { return stateDir() + "/" + name + ".state.json"; }

  FakeService service;
};

// The output without the lines the engine itself printed into the same stream.
inline std::string withoutEngineLines(const std::string& out) {
  std::string kept;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string line = out.substr(pos, end - pos);
    if (line.find("rathole::") == std::string::npos) {
      kept += line;
    }
    pos = end;
  }
  return kept;
}

} // namespace kelvo::test
