#pragma once
// Small coroutine helpers shared by every layer: sleeps, time limits and races with a StopToken.
//
// The cancellation rules, written here once (Boost 1.81's Asio):
// 1. No Asio cancellation crosses executors; only a StopToken does. Asio carries a cancellation to
//    another executor by posting a raw pointer into the caller's cancellation state, which the
//    finished operation may already have freed. `run_on` keeps the caller's cancellation on the
//    caller's side; an operation that must be stoppable races a token on its own executor. Racing
//    coroutines share one strand: the operators' bookkeeping is not safe when branches resume on
//    different threads.
// 2. No racing channels. A concurrent_channel whose receive was cancelled refuses the next
//    try_send, so a wait that may lose a race (`||`) waits on an AsyncEvent generation and takes
//    nothing until it wins. Channels are raced only where their owner is ending.
// 3. `||` waits for the first branch that succeeds: a branch that throws leaves the race waiting for
//    the other one. Failures are caught inside the race (TaskSet does), and Asio operations are
//    awaited with as_tuple or redirect_error, which do not throw.
// 4. After a cancellation the coroutine's next co_await throws, so code written after a cancelled
//    wait may never run.
// 5. Clean-up lives in destructors (a guard's), not after a co_await, because of rule 4.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include "common/async_event.h"
#include "common/clock.h"
#include "common/stop_token.h"

namespace zav {

// Sleeps for the duration on `clock`; returns early (without error) if the sleep is cancelled. A
// duration beyond the clock's range (a limit of "forever") sleeps until its end.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration,
                                       const Clock& clock = steady_clock()) {
  return clock.sleep_until(clock.after(duration));
}

// Returns only when the wait itself is cancelled: the branch of a race that must never be the one
// to finish it.
inline asio::awaitable<void> wait_until_cancelled() {
  AsyncEvent never;
  co_await never.wait(never.generation());
}

// What a race of `op` with a wait gives: for awaitable<void>, whether `op` finished first; else its
// value, or nullopt when the wait finished first.
template <typename T>
using IfFinished = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

template <typename T>
struct IsVariant : std::false_type {};
template <typename... Alternatives>
struct IsVariant<std::variant<Alternatives...>> : std::true_type {};

// The awaitable operators flatten a branch's own std::variant into the race's variant, which would
// read every alternative but the first as "the other branch finished". Such a result is wrapped.
template <typename T>
struct Whole {
  T value;
};

template <typename T>
asio::awaitable<Whole<T>> kept_whole(asio::awaitable<T> op) {
  auto value = co_await std::move(op);
  co_return Whole<T>{std::move(value)};
}

template <typename T>
auto raced(asio::awaitable<T> op) {
  if constexpr (IsVariant<T>::value) {
    return kept_whole(std::move(op));
  } else {
    return op;
  }
}

// The outcome of `raced(op) || wait`, `op`'s branch being the first.
template <typename T, typename Outcome>
IfFinished<T> finished_first(Outcome& outcome) {
  if constexpr (std::is_void_v<T>) {
    return outcome.index() == 0;
  } else {
    if (outcome.index() != 0) return std::nullopt;
    if constexpr (IsVariant<T>::value) {
      return std::optional<T>(std::move(std::get<0>(outcome).value));
    } else {
      return std::optional<T>(std::move(std::get<0>(outcome)));
    }
  }
}

// Awaits `race` (`raced(op) || wait`) and reads its outcome. When the caller is cancelled during
// the race, every arm returns, in an order the event loop picks (it differs between kinds of wait
// and on Windows), so the first arm says nothing: the caller's cancellation state decides, and `op`
// counts as not finished. A cancellation from before the race (in a coroutine that does not throw
// on one) reached no arm of it.
template <typename T, typename Race>
asio::awaitable<IfFinished<T>> decide(Race race) {
  const auto before = co_await asio::this_coro::cancellation_state;
  const auto cancelled_before = before.cancelled();
  auto outcome = co_await std::move(race);
  const auto after = co_await asio::this_coro::cancellation_state;
  if (after.cancelled() != cancelled_before) co_return IfFinished<T>{};
  co_return finished_first<T>(outcome);
}

}  // namespace detail

// Runs `op` against a time limit on `clock`. Returns its value, or nullopt when the limit passed
// first (the operation is then cancelled) or the caller was cancelled. For awaitable<void>, returns
// true when it finished in time.
template <typename T>
asio::awaitable<IfFinished<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit,
                                            const Clock& clock = steady_clock()) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await detail::decide<T>(detail::raced(std::move(op)) || sleep_for(limit, clock));
}

// Runs `op` until it finishes or `stop` is cancelled. Returns its value, or nullopt when stopped
// first or the caller was cancelled. For awaitable<void>, returns true when it finished before the
// stop.
template <typename T>
asio::awaitable<IfFinished<T>> until_stopped(asio::awaitable<T> op, const StopToken& stop) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.is_cancelled()) co_return IfFinished<T>{};
  co_return co_await detail::decide<T>(detail::raced(std::move(op)) || stop.wait());
}

// Runs `op` on `executor` (another strand) and resumes the caller with its outcome. The caller's
// cancellation stays on the caller's side (rule 1 above): an operation that must be stoppable takes
// a StopToken, as the overload below does.
template <typename T>
asio::awaitable<T> run_on(asio::any_io_executor executor, asio::awaitable<T> op) {
  co_return co_await asio::co_spawn(std::move(executor), std::move(op),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// As above, for an operation that ends when `stop` is cancelled or when the caller is: the
// caller's cancellation becomes a cancel of a child of `stop` on the caller's side, and `op` races
// that token on `executor`. Returns its value, or nullopt when stopped first (for awaitable<void>,
// whether it finished first).
template <typename T>
asio::awaitable<IfFinished<T>> run_on(asio::any_io_executor executor, asio::awaitable<T> op, const StopToken& stop) {
  // Clears the caller's slot however the wait ends, so a late cancellation finds nothing there.
  struct SlotBridge {
    asio::cancellation_slot slot;
    ~SlotBridge() {
      if (slot.is_connected()) slot.clear();
    }
  };
  const StopToken stopped = stop.child();
  const auto caller = co_await asio::this_coro::cancellation_state;
  SlotBridge bridge{caller.slot()};
  if (bridge.slot.is_connected()) bridge.slot.assign([stopped](asio::cancellation_type) { stopped.cancel(); });
  co_return co_await run_on(std::move(executor), until_stopped(std::move(op), stopped));
}

}  // namespace zav
