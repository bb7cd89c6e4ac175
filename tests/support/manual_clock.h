#pragma once
// A clock the test moves: time stands still while the io_context has work to do, and jumps to the
// next deadline when it has none, so timed code runs as fast as its steps and always in the same
// order.
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <list>
#include <mutex>

#include "common/clock.h"

namespace zav::test {

class ManualClock final : public Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Each sleeper waits on a timer that never expires by itself; moving the clock past its deadline
  // cancels it, and so does a race that another operation won.
  asio::awaitable<void> sleep_until(time_point deadline) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    std::list<Sleeper>::iterator entry;
    {
      std::lock_guard lock(mutex_);
      if (deadline <= now_) co_return;
      entry = sleepers_.insert(sleepers_.end(), Sleeper{deadline, &timer});
    }
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::lock_guard lock(mutex_);
    sleepers_.erase(entry);
  }

  // Moves to the earliest deadline anyone sleeps until and wakes everyone due then; false when
  // nobody sleeps.
  bool advance_to_next_deadline() {
    std::lock_guard lock(mutex_);
    if (sleepers_.empty()) return false;
    const auto next = std::min_element(sleepers_.begin(), sleepers_.end(), [](const Sleeper& a, const Sleeper& b) {
      return a.deadline < b.deadline;
    });
    now_ = std::max(now_, next->deadline);
    wake_due();
    return true;
  }

  // Moves the clock on by `step` and wakes everyone due by then.
  void advance(duration step) {
    std::lock_guard lock(mutex_);
    now_ += step;
    wake_due();
  }

  // Runs `io` (on this thread) until it is out of work or `limit` of this clock's time has passed:
  // whatever is ready runs first, then the clock jumps. Work that waits on other threads gets real
  // time to arrive, 20 s at most, so that code waiting on something else fails instead of hanging.
  void run(asio::io_context& io, duration limit) {
    run_until(io, [] { return false; }, limit);
  }
  // As run(), and ends as soon as `done()` holds, for an io_context with work that never ends.
  template <typename Done>
  void run_until(asio::io_context& io, Done done, duration limit) {
    const time_point end = now() + limit;
    const auto real_end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && !io.stopped() && now() < end && std::chrono::steady_clock::now() < real_end) {
      while (io.poll() > 0) {
      }
      if (done() || io.stopped()) break;
      if (!advance_to_next_deadline()) io.run_one_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // Under the lock.
  void wake_due() {
    for (auto& sleeper : sleepers_) {
      if (sleeper.deadline <= now_) sleeper.timer->cancel();
    }
  }

  struct Sleeper {
    time_point deadline;
    asio::steady_timer* timer;
  };

  mutable std::mutex mutex_;
  // An arbitrary start, far from zero like the steady clock's.
  time_point now_ = time_point(std::chrono::hours(1000));
  mutable std::list<Sleeper> sleepers_;
};

}  // namespace zav::test
