#pragma once
// Small coroutine helpers shared by every layer: sleeps, time limits and races with a StopToken.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include "common/clock.h"
#include "common/stop_token.h"

namespace zav {

// Sleeps for the duration on `clock`; returns early (without error) if the sleep is cancelled. A
// duration beyond the clock's range (a limit of "forever") sleeps until its end.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration,
                                       const Clock& clock = steady_clock()) {
  const auto now = clock.now();
  const auto room = Clock::time_point::max() - now;
  return clock.sleep_until(duration < room ? now + duration : Clock::time_point::max());
}

// Runs `op` against a time limit on `clock`. Returns its value, or nullopt when the limit passed first (the
// operation is then cancelled). For awaitable<void>, returns true when it finished in time.
template <typename T>
asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_timeout(
    asio::awaitable<T> op, std::chrono::steady_clock::duration limit, const Clock& clock = steady_clock()) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(op) || sleep_for(limit, clock));
  if constexpr (std::is_void_v<T>) {
    co_return outcome.index() == 0;
  } else {
    if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
    co_return std::nullopt;
  }
}

// Runs `op` until it finishes or `stop` is cancelled. Returns its value, or nullopt when stopped
// first. For awaitable<void>, returns true when it finished before the stop.
template <typename T>
asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> until_stopped(
    asio::awaitable<T> op, const StopToken& stop) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.is_cancelled()) {
    if constexpr (std::is_void_v<T>) co_return false; else co_return std::nullopt;
  }
  auto outcome = co_await (std::move(op) || stop.wait());
  if constexpr (std::is_void_v<T>) {
    co_return outcome.index() == 0;
  } else {
    if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
    co_return std::nullopt;
  }
}

}  // namespace zav
