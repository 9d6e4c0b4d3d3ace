#pragma once

#include <chrono>
#include <optional>

#include "util/fd.hpp"

namespace kelvo {

// Blocks SIGINT and SIGTERM for the process and reads them from a signalfd instead. The block
// is never lifted: once a foreground run has subscribed, those signals only ever reach it here.
// A signal that arrives while one of the same kind is pending is merged into it by the kernel,
// so delivery never blocks and nothing piles up.
class SignalBlock {
public:
  SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

  int fd() const { return fd_.get(); }

  // Takes one pending signal, if any, without waiting.
  std::optional<int> take();

private:
  Fd fd_;
};

enum class Wake { Signal, Exit, Timeout };

// Waits in one poll() until the signalfd (when given) is readable, the pidfd is readable (the
// process has ended), or the timeout (when given) expires.
Wake waitForEvent(const SignalBlock* signals, int pidfd, std::optional<std::chrono::milliseconds> timeout);

} // namespace kelvo
