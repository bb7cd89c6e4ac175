#include "common/stop_token.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <algorithm>
#include <list>
#include <mutex>
#include <vector>

namespace zav {
namespace detail {

using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;

struct StopState : std::enable_shared_from_this<StopState> {
  struct Waiter {
    std::uint64_t id;
    WaitHandler handler;
    asio::any_io_executor executor;
  };

  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_waiter_id = 0;
  std::list<Waiter> waiters;
  std::vector<std::weak_ptr<StopState>> children;
};

namespace {

void complete(const asio::any_io_executor& executor, WaitHandler handler, boost::system::error_code ec) {
  asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

void cancel_state(const std::shared_ptr<StopState>& state) {
  std::list<StopState::Waiter> woken;
  std::vector<std::weak_ptr<StopState>> children;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return;
    state->cancelled = true;
    woken.swap(state->waiters);
    children.swap(state->children);
  }
  for (auto& waiter : woken) complete(waiter.executor, std::move(waiter.handler), {});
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
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) {
      child->cancelled = true;
    } else {
      std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
      state_->children.push_back(child);
    }
  }
  return StopToken(std::move(child));
}

void StopToken::cancel() const { detail::cancel_state(state_); }

bool StopToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

void StopToken::add_waiter(const std::shared_ptr<detail::StopState>& state, asio::any_io_executor executor,
                           detail::WaitHandler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::unique_lock lock(state->mutex);
  if (state->cancelled) {
    lock.unlock();
    detail::complete(executor, std::move(handler), {});
    return;
  }
  const std::uint64_t id = state->next_waiter_id++;
  if (slot.is_connected()) {
    // The slot's handler runs when the awaiting side gives up (for example the other branch of a
    // race finished): take the waiter out and complete it as aborted, unless cancel() won. The
    // slot handler only names the waiter by id, so a late call after completion does nothing.
    slot.assign([weak = std::weak_ptr<detail::StopState>(state), id](asio::cancellation_type) {
      auto locked = weak.lock();
      if (!locked) return;
      std::unique_lock inner(locked->mutex);
      auto it = std::find_if(locked->waiters.begin(), locked->waiters.end(),
                             [id](const auto& waiter) { return waiter.id == id; });
      if (it == locked->waiters.end()) return;
      auto waiter = std::move(*it);
      locked->waiters.erase(it);
      inner.unlock();
      detail::complete(waiter.executor, std::move(waiter.handler), asio::error::operation_aborted);
    });
  }
  state->waiters.push_back({id, std::move(handler), std::move(executor)});
}

asio::awaitable<void> StopToken::wait() const {
  boost::system::error_code ignored;
  co_await async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace zav
