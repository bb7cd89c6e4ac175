#pragma once
// A bounded set of tasks that one owner starts, waits on and ends: the packet loop's tasks, a
// worker's relays. Each task runs on a strand of its own, on the set's executor unless spawned on
// another. A finishing task leaves its end in a
// list as large as the set and never waits for the owner; an end says whether the task returned
// (normal) or failed with an exception (abnormal). Waiting for an end consumes nothing until an
// end is there, so the wait can lose a race (`||`) without losing an end (no channel: rule 2 of
// common/async.h). abort()
// asks every task to end at its next wait; join() waits until all have ended. The set's own
// methods are for its owner's coroutine only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "common/async.h"
#include "common/async_event.h"
#include "common/stop_token.h"
#include "common/task_strand.h"

namespace zav {

namespace asio = boost::asio;

template <typename Value>
class TaskSet {
 public:
  struct End {
    std::optional<Value> value;  // empty when the task was aborted or failed
    bool abnormal = false;       // the task failed with an exception
  };

  TaskSet(asio::any_io_executor executor, std::size_t capacity)
      : executor_(std::move(executor)), capacity_(capacity), ends_(std::make_shared<Ends>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  std::size_t size() const { return running_; }
  bool full() const { return running_ >= capacity_; }

  // Starts `body` unless the set is full; false then, and `body` never runs.
  bool spawn(asio::awaitable<Value> body) { return spawn_on(executor_, std::move(body)); }

  // Starts `body` on a strand of `executor` rather than of the set's own.
  bool spawn_on(const asio::any_io_executor& executor, asio::awaitable<Value> body) {
    if (full()) return false;
    ++running_;
    asio::co_spawn(make_task_strand(executor), guarded(std::move(body), stop_),
                   [ends = ends_](std::exception_ptr, End end) { ends->add(std::move(end)); });
    return true;
  }

  // The next task to end, waiting for it; nullopt when the set is empty or the wait is cancelled.
  asio::awaitable<std::optional<End>> next_end() {
    while (running_ > 0) {
      const auto seen = ends_->ready.generation();
      if (auto end = try_next_end()) co_return end;
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) break;
      auto [cancelled] = co_await ends_->ready.async_wait(seen, asio::as_tuple(asio::use_awaitable));
      if (cancelled) break;
    }
    co_return std::nullopt;
  }

  // Waits until a task has failed with an exception, taking no end: an owner that waits for other
  // things races this to see a failure at once. False when the wait was cancelled.
  // A wait that loses a race can be woken and cancelled at once; waiting again would throw (a
  // cancelled coroutine throws at its next wait), so both waits here look before they wait again.
  asio::awaitable<bool> failure() {
    for (;;) {
      const auto seen = ends_->ready.generation();
      if (ends_->failed()) co_return true;
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return false;
      auto [cancelled] = co_await ends_->ready.async_wait(seen, asio::as_tuple(asio::use_awaitable));
      if (cancelled) co_return false;
    }
  }

  // A task that has already ended, without waiting.
  std::optional<End> try_next_end() {
    auto end = ends_->take();
    if (end) --running_;
    return end;
  }

  void abort() { stop_.cancel(); }

  // Waits until every task has ended (abort() first to make them end soon).
  asio::awaitable<void> join() {
    while (running_ > 0) {
      const auto end = co_await next_end();
      if (!end) break;  // only a cancelled wait gets here
    }
  }

 private:
  struct Ends {
    std::mutex mutex;
    std::deque<End> ended;  // at most one per task
    std::size_t failures = 0;  // abnormal ends ever added
    AsyncEvent ready;

    void add(End end) {
      {
        std::lock_guard lock(mutex);
        failures += end.abnormal ? 1 : 0;
        ended.push_back(std::move(end));
      }
      ready.notify();
    }
    bool failed() {
      std::lock_guard lock(mutex);
      return failures > 0;
    }
    std::optional<End> take() {
      std::lock_guard lock(mutex);
      if (ended.empty()) return std::nullopt;
      End end = std::move(ended.front());
      ended.pop_front();
      return end;
    }
  };

  // The failure is caught inside the race with the stop (rule 3 of common/async.h).
  static asio::awaitable<End> caught(asio::awaitable<Value> body) {
    try {
      auto value = co_await std::move(body);
      co_return End{std::move(value), false};
    } catch (...) {
      co_return End{std::nullopt, true};
    }
  }

  static asio::awaitable<End> guarded(asio::awaitable<Value> body, StopToken stop) {
    auto end = co_await until_stopped(caught(std::move(body)), stop);
    co_return end.value_or(End{});
  }

  asio::any_io_executor executor_;
  std::size_t capacity_;
  std::shared_ptr<Ends> ends_;
  StopToken stop_;
  std::size_t running_ = 0;
};

}  // namespace zav
