#include "common/event_loop.h"

namespace zav {

void run_event_loop(boost::asio::io_context& loop, std::chrono::microseconds poll_window) {
  if (poll_window.count() <= 0) {
    loop.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  auto last_work = Clock::now();
  bool polling = false;  // the last sleep was shorter than the window
  while (!loop.stopped()) {
    if (loop.poll() > 0) {
      last_work = Clock::now();
      continue;
    }
    if (polling && Clock::now() - last_work < poll_window) continue;
    const auto slept = Clock::now();
    if (loop.run_one() == 0) return;  // out of work, or stopped
    last_work = Clock::now();
    polling = last_work - slept < poll_window;
  }
}

}  // namespace zav
