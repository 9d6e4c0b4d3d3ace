#pragma once

#include <chrono>
#include <optional>

#include "util/fd.hpp"

namespace kelvo {

// Blocks SIGINT and SIGTERM for the process and reads them from a signalfd instead. The block
// is never lifted: once a foreground run has subscribed, those signals only ever reach it here.
// A signal that arrives while one of the same kind is pending is merged into it by the kernel,
// so delivery never blocks and nothing piles up.
//
// When the signalfd cannot be created nothing is blocked and valid() is false: the signals then
// keep their default effect rather than being swallowed unseen.
class SignalBlock {
public:
  SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Takes one pending signal, if any, without waiting.
  std::optional<int> take();

private:
  Fd fd_;
};

enum class Wake { Signal, Exit, Timeout };

// Waits in one poll() until the signalfd (when given) is readable, the pidfd is readable (the
// process has ended), or the timeout (when given) expires. When a signal and the exit are both
// ready, Signal wins. Interrupted polls are resumed against the original deadline.
Wake waitForEvent(const SignalBlock* signals, int pidfd, std::optional<std::chrono::milliseconds> timeout);

} // namespace kelvo
