#include "session/async_event.h"

#include <boost/asio/redirect_error.hpp>
#include <atomic>

#include "common/waiter_list.h"

namespace zav::session {
namespace detail {

struct AsyncEventState {
  // Moves only under `waiters->mutex()`, so a waiter that registers concurrently either sees the
  // new generation or is among the waiters a notify takes.
  std::atomic<std::uint64_t> generation{0};
  std::shared_ptr<WaiterList> waiters = std::make_shared<WaiterList>();
};

}  // namespace detail

AsyncEvent::AsyncEvent() : state_(std::make_shared<detail::AsyncEventState>()) {}

std::uint64_t AsyncEvent::generation() const { return state_->generation.load(std::memory_order_acquire); }

void AsyncEvent::notify() {
  std::list<WaiterList::Waiter> woken;
  {
    std::lock_guard lock(state_->waiters->mutex());
    state_->generation.fetch_add(1, std::memory_order_acq_rel);
    if (state_->waiters->empty()) return;
    woken = state_->waiters->take_all();
  }
  for (auto& waiter : woken) WaiterList::complete(std::move(waiter));
}

void AsyncEvent::notify_one() {
  std::optional<WaiterList::Waiter> woken;
  {
    std::lock_guard lock(state_->waiters->mutex());
    state_->generation.fetch_add(1, std::memory_order_acq_rel);
    woken = state_->waiters->take_oldest();
  }
  if (woken) WaiterList::complete(std::move(*woken));
}

void AsyncEvent::add_waiter(const std::shared_ptr<detail::AsyncEventState>& state, std::uint64_t seen,
                            asio::any_io_executor executor,
                            asio::any_completion_handler<void(boost::system::error_code)> handler) {
  std::unique_lock lock(state->waiters->mutex());
  if (state->generation.load(std::memory_order_relaxed) != seen) {
    lock.unlock();
    WaiterList::complete({0, std::move(handler), std::move(executor)});
    return;
  }
  state->waiters->park(std::move(handler), std::move(executor));
}

asio::awaitable<void> AsyncEvent::wait(std::uint64_t seen) {
  boost::system::error_code ignored;
  co_await async_wait(seen, asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace zav::session
