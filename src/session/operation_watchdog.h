#pragma once
// A time limit for each of a task's operations without a timer (and a race) per operation: the
// task races its work once against watch(), and the work brackets every bounded operation with
// begin() and end(). The one timer is re-armed only when it fires, so an operation that finishes in
// time costs a clock read. watch() completes once an operation has run for the limit; the race
// then cancels the work, as a per-operation time-out would. The watchdog and the work run on one
// strand (the same coroutine race), so the fields need no lock.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

namespace zav::session {

namespace asio = boost::asio;

class OperationWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OperationWatchdog(Clock::duration limit) : limit_(limit) {}

  // `label` names the operation in the time-out the task reports; a static text.
  void begin(const char* label, Clock::time_point now = Clock::now()) {
    label_ = label;
    started_ = now;
    busy_ = true;
  }
  void end() { busy_ = false; }

  // The label of the operation that ran out of time, once watch() has completed.
  const char* expired_label() const { return label_; }

  // When to look again, seen at `now`: the end of the running operation's limit, a whole limit
  // ahead when none runs, or nullopt once the running operation has used its limit.
  std::optional<Clock::time_point> next_check(Clock::time_point now) const {
    if (!busy_) return now + limit_;
    if (now - started_ >= limit_) return std::nullopt;
    return started_ + limit_;
  }

  // Completes when an operation has been running for the limit, or when the race cancels it.
  asio::awaitable<void> watch() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      const auto next = next_check(Clock::now());
      if (!next) co_return;
      timer.expires_at(*next);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
    }
  }

 private:
  Clock::duration limit_;
  Clock::time_point started_{};
  bool busy_ = false;
  const char* label_ = "";
};

}  // namespace zav::session
