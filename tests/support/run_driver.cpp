// Drives the engine runs and the teardown as a process of their own, so tests can give them
// real signals, a real process group and exact console output:
//   kelvo-run-driver fg|bg RATHOLE CONFIG NAME SERVER TOKEN PORTS
//   kelvo-run-driver stop NAME          (stopTunnel on the saved record)
//   kelvo-run-driver cleanup NAME SERVER TOKEN

#include <fcntl.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli/console.hpp"
#include "engine/run.hpp"
#include "engine/teardown.hpp"
#include "state/tunnel_state.hpp"

int main(int argc, char** argv) {
  // A descriptor left open without close-on-exec, as a careless library might: the engine must
  // not inherit it.
  (void)::open("/dev/null", O_RDONLY);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string mode = args.empty() ? std::string() : args[0];
  if ((mode == "fg" || mode == "bg") && args.size() == 7) {
    (mode == "fg" ? kelvo::cmdForegroundUp : kelvo::cmdDaemonUp)(args[1], args[2], args[3], args[4], args[5],
                                                                 args[6]);
    return 0;
  }
  if (mode == "stop" && args.size() == 2) {
    const auto st = kelvo::loadState(args[1]);
    if (!st) {
      kelvo::fatal("no record for '%s'", args[1].c_str());
    }
    kelvo::stopTunnel(*st);
    return 0;
  }
  if (mode == "cleanup" && args.size() == 4) {
    kelvo::cleanup(args[1], args[2], args[3]);
    return 0;
  }
  kelvo::fatal("usage: kelvo-run-driver fg|bg RATHOLE CONFIG NAME SERVER TOKEN PORTS | stop NAME | cleanup NAME "
               "SERVER TOKEN");
}
