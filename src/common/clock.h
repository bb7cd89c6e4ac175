#pragma once
// The time the layers above the netstack read and wait on, handed in: the product runs on the
// steady clock, tests on a clock they move themselves, so timed behaviour is tested without
// waiting for it.
#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace zav {

namespace asio = boost::asio;

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // `limit` from now; a limit beyond the clock's range ("forever") gives the range's end.
  time_point after(duration limit) const {
    const auto start = now();
    return limit < time_point::max() - start ? start + limit : time_point::max();
  }
  // Returns at `deadline` or when the wait is cancelled through its cancellation slot (a race
  // that another operation won), without error either way.
  virtual asio::awaitable<void> sleep_until(time_point deadline) const = 0;
};

// The steady clock, one for the process.
const Clock& steady_clock();

}  // namespace zav
