#pragma once
// Latch: a one-shot signal that something has happened (a task ended, an answer arrived, a close
// finished). open() is idempotent; wait() returns once the latch is open, at once if it already
// is. Copies share one state, so the side that opens and the side that waits may run on different
// executors (it is a StopToken that stops nothing, and crosses executors as one does).
#include <boost/asio/awaitable.hpp>

#include "common/stop_token.h"

namespace zav {

class Latch {
 public:
  void open() const { opened_.cancel(); }
  bool is_open() const { return opened_.is_cancelled(); }
  // Never fails: a wait that is itself cancelled also returns.
  asio::awaitable<void> wait() const { return opened_.wait(); }

 private:
  StopToken opened_;
};

}  // namespace zav
