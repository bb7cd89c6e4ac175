#include "common/stop_token.h"

#include <boost/asio/redirect_error.hpp>
#include <atomic>
#include <vector>

#include "common/waiter_list.h"

namespace zav {
namespace detail {

// `waiters->mutex()` guards the whole state; `cancelled` is only set under it, and is atomic so
// that is_cancelled(), which the packet path asks often, can read it without the lock.
struct StopState {
  std::shared_ptr<WaiterList> waiters = std::make_shared<WaiterList>();
  std::atomic<bool> cancelled = false;
  std::vector<std::weak_ptr<StopState>> children;
};

namespace {

void cancel_state(const std::shared_ptr<StopState>& state) {
  std::list<WaiterList::Waiter> woken;
  std::vector<std::weak_ptr<StopState>> children;
  {
    std::lock_guard lock(state->waiters->mutex());
    if (state->cancelled.load(std::memory_order_relaxed)) return;
    state->cancelled.store(true, std::memory_order_release);
    woken = state->waiters->take_all();
    children.swap(state->children);
  }
  for (auto& waiter : woken) WaiterList::complete(std::move(waiter));
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancel_state(child);
  }
}

}  // namespace
}  // namespace detail

StopToken::StopToken() : state_(std::make_shared<detail::StopState>()) {}

StopToken StopToken::child() const {
  auto child = std::make_shared<detail::StopState>();
  {
    std::lock_guard lock(state_->waiters->mutex());
    if (state_->cancelled.load(std::memory_order_relaxed)) {
      child->cancelled.store(true, std::memory_order_relaxed);
    } else {
      std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
      state_->children.push_back(child);
    }
  }
  return StopToken(std::move(child));
}

void StopToken::cancel() const { detail::cancel_state(state_); }

bool StopToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

void StopToken::add_waiter(const std::shared_ptr<detail::StopState>& state, asio::any_io_executor executor,
                           asio::any_completion_handler<void(boost::system::error_code)> handler) {
  std::unique_lock lock(state->waiters->mutex());
  if (state->cancelled.load(std::memory_order_relaxed)) {
    lock.unlock();
    WaiterList::complete({0, std::move(handler), std::move(executor)});
    return;
  }
  state->waiters->park(std::move(handler), std::move(executor));
}

asio::awaitable<void> StopToken::wait() const {
  boost::system::error_code ignored;
  co_await async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace zav
