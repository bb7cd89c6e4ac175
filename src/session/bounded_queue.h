#pragma once
// BoundedQueue: a multi-producer queue of fixed capacity shared by reference. Pushing and popping
// never block; callers that must wait use the readable/writable events (which consume nothing) and
// retry, so a wait can always be raced against cancellation or a time-out. push_within() is that
// loop for producers. Closing refuses further pushes; items already queued can still be popped.
// A queue may also bound the total weight of its items (bytes, for a queue of frames): an item that
// weighs something waits while the queue holds weight and the item would take it over the budget.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/container/devector.hpp>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "common/async.h"
#include "common/async_event.h"
#include "common/stop_token.h"

namespace zav::session {

enum class PushStatus { Pushed, Full, Closed };
enum class PushOutcome { Pushed, Closed, Stopped, TimedOut };

// The weight of items in a queue without a weight budget.
struct Weightless {
  template <typename T>
  static constexpr std::size_t weight(const T&) { return 0; }
};

inline constexpr std::size_t UNLIMITED_WEIGHT = std::numeric_limits<std::size_t>::max();

template <typename T, typename Weigh = Weightless>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity)
      : state_(std::make_shared<State>(capacity, UNLIMITED_WEIGHT, AsyncEvent())) {}
  // A queue whose readable event is `readable`, so that one consumer can wait on several queues
  // through one event.
  BoundedQueue(std::size_t capacity, AsyncEvent readable, std::size_t weight_budget = UNLIMITED_WEIGHT)
      : state_(std::make_shared<State>(capacity, weight_budget, std::move(readable))) {}

  // On Full or Closed the item is left untouched with the caller.
  PushStatus try_push(T& item) { return try_push_some(std::span(&item, 1)).status; }

  struct PushSome {
    PushStatus status;   // Pushed when every item went in
    std::size_t pushed;  // the leading items that went in, in order
  };
  // Pushes the leading items that fit; the rest stay untouched with the caller. A producer that
  // leaves room passes the turn on to a waiting one, so the one wake-up a batch of pops gives out
  // reaches every waiter that fits.
  PushSome try_push_some(std::span<T> items) {
    PushSome outcome{PushStatus::Pushed, 0};
    bool room_left = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return {PushStatus::Closed, 0};
      for (auto& item : items) {
        const std::size_t weight = Weigh::weight(item);
        if (!fits(weight)) {
          outcome.status = PushStatus::Full;
          break;
        }
        state_->weight += weight;
        state_->items.push_back(std::move(item));
        ++outcome.pushed;
      }
      room_left = state_->items.size() < state_->capacity && state_->weight < state_->weight_budget;
    }
    if (outcome.pushed > 0) {
      state_->readable.notify();
      if (room_left) state_->writable.notify_one();
    }
    return outcome;
  }

  // Wakes one producer unless `wake` is false: a consumer that pops several items at once wakes one
  // producer for all of them with writable().notify_one().
  std::optional<T> try_pop(bool wake = true) {
    std::optional<T> item;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->items.empty()) return std::nullopt;
      item.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      state_->weight -= Weigh::weight(*item);
    }
    if (wake) state_->writable.notify_one();
    return item;
  }

  void close() {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->closed = true;
    }
    state_->readable.notify();
    state_->writable.notify();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  std::size_t capacity() const { return state_->capacity; }

  // Notified after every push and on close.
  AsyncEvent& readable() const { return state_->readable; }
  // Wakes one producer after every pop or batch of pops (waiting producers take turns instead of
  // all waking for one free slot), and all of them on close.
  AsyncEvent& writable() const { return state_->writable; }

  friend bool operator==(const BoundedQueue& a, const BoundedQueue& b) { return a.state_ == b.state_; }

 private:
  struct State {
    State(std::size_t cap, std::size_t budget, AsyncEvent readable_event)
        : capacity(cap), weight_budget(budget), readable(std::move(readable_event)) {}
    const std::size_t capacity;
    const std::size_t weight_budget;
    mutable std::mutex mutex;
    // Allocated at the first push and grown with the items, not ahead of them as a deque's first
    // block is: most queues of a UDP flow or a quiet stream hold one item or none.
    boost::container::devector<T> items;
    std::size_t weight = 0;
    bool closed = false;
    AsyncEvent readable;
    AsyncEvent writable;
  };
  // Under the lock. A queue that holds no weight takes any item, so one heavier than the whole
  // budget still goes through; an item without weight needs only a free place.
  bool fits(std::size_t weight) const {
    if (state_->items.size() >= state_->capacity) return false;
    if (weight == 0 || state_->weight == 0) return true;
    return state_->weight < state_->weight_budget && weight <= state_->weight_budget - state_->weight;
  }

  std::shared_ptr<State> state_;
};

namespace detail {

// A producer that waited may hold the one wake-up a pop gave out; whatever way it leaves (even when
// its coroutine is torn down), it passes that wake-up on, so no waiter sleeps beside a free slot.
struct PassWakeOn {
  AsyncEvent& writable;
  bool waited = false;
  ~PassWakeOn() {
    if (waited) writable.notify_one();
  }
};

}  // namespace detail

// Pushes `item`, waiting for space for at most `timeout`. A cancelled `stop` wins over free space;
// on any outcome but Pushed the item stays with the caller.
template <typename T, typename Weigh>
asio::awaitable<PushOutcome> push_within(BoundedQueue<T, Weigh>& queue, T& item, std::chrono::nanoseconds timeout,
                                         const StopToken& stop) {
  using namespace asio::experimental::awaitable_operators;
  detail::PassWakeOn pass_on{queue.writable()};
  std::optional<asio::steady_timer> deadline;
  for (;;) {
    if (stop.is_cancelled()) co_return PushOutcome::Stopped;
    const auto seen = queue.writable().generation();
    switch (queue.try_push(item)) {
      case PushStatus::Pushed: co_return PushOutcome::Pushed;
      case PushStatus::Closed: co_return PushOutcome::Closed;
      case PushStatus::Full: break;
    }
    pass_on.waited = true;
    if (!deadline) {
      deadline.emplace(co_await asio::this_coro::executor,
                       std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
    }
    boost::system::error_code ignored;
    auto woken = co_await (queue.writable().wait(seen) || stop.wait() ||
                           deadline->async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
    if (woken.index() == 2) co_return PushOutcome::TimedOut;
  }
}

// Pushes `items` in order (Pushed) unless the queue is closed (Closed; the items not yet pushed
// stay with the caller), waiting for space without a limit of its own: for callers that race their
// whole work once against their stop token and an OperationWatchdog instead of racing every wait.
// `on_pushed(n)` learns each time the first n items are in, before any further wait.
template <typename T, typename Weigh, typename OnPushed>
asio::awaitable<PushStatus> push_all_when_space(BoundedQueue<T, Weigh>& queue, std::span<T> items, OnPushed on_pushed) {
  detail::PassWakeOn pass_on{queue.writable()};
  std::size_t pushed = 0;
  for (;;) {
    const auto seen = queue.writable().generation();
    const auto outcome = queue.try_push_some(items.subspan(pushed));
    if (outcome.pushed > 0) {
      pushed += outcome.pushed;
      on_pushed(pushed);
    }
    if (outcome.status != PushStatus::Full) {
      pass_on.waited = false;  // a push that left room passed the turn on already
      co_return outcome.status;
    }
    pass_on.waited = true;
    co_await queue.writable().wait(seen);
  }
}

// As push_all_when_space, for one item.
template <typename T, typename Weigh>
asio::awaitable<PushStatus> push_when_space(BoundedQueue<T, Weigh>& queue, T& item) {
  co_return co_await push_all_when_space(queue, std::span(&item, 1), [](std::size_t) {});
}

}  // namespace zav::session
