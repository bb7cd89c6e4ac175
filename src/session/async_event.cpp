#include "session/async_event.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <algorithm>
#include <list>
#include <mutex>
#include <optional>

namespace zav::session {
namespace detail {

using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;

struct AsyncEventState {
  struct Waiter {
    std::uint64_t id;
    WaitHandler handler;
    asio::any_io_executor executor;
  };

  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::size_t> waiting{0};
  std::mutex mutex;
  std::uint64_t next_waiter_id = 0;
  std::list<Waiter> waiters;
};

namespace {
void complete(const asio::any_io_executor& executor, WaitHandler handler, boost::system::error_code ec) {
  asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}
}  // namespace
}  // namespace detail

AsyncEvent::AsyncEvent() : state_(std::make_shared<detail::AsyncEventState>()) {}

std::uint64_t AsyncEvent::generation() const { return state_->generation.load(std::memory_order_acquire); }

void AsyncEvent::notify() {
  // The generation moves under the mutex so that a waiter that registers concurrently either sees
  // the new generation or is in the list we take.
  std::list<detail::AsyncEventState::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->generation.fetch_add(1, std::memory_order_acq_rel);
    if (state_->waiting.load(std::memory_order_relaxed) == 0) return;
    woken.swap(state_->waiters);
    state_->waiting.store(0, std::memory_order_relaxed);
  }
  for (auto& waiter : woken) detail::complete(waiter.executor, std::move(waiter.handler), {});
}

void AsyncEvent::notify_one() {
  std::optional<detail::AsyncEventState::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->generation.fetch_add(1, std::memory_order_acq_rel);
    if (state_->waiters.empty()) return;
    woken.emplace(std::move(state_->waiters.front()));
    state_->waiters.pop_front();
    state_->waiting.fetch_sub(1, std::memory_order_relaxed);
  }
  detail::complete(woken->executor, std::move(woken->handler), {});
}

void AsyncEvent::add_waiter(const std::shared_ptr<detail::AsyncEventState>& state, std::uint64_t seen,
                            asio::any_io_executor executor, detail::WaitHandler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::unique_lock lock(state->mutex);
  if (state->generation.load(std::memory_order_relaxed) != seen) {
    lock.unlock();
    detail::complete(executor, std::move(handler), {});
    return;
  }
  const std::uint64_t id = state->next_waiter_id++;
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<detail::AsyncEventState>(state), id](asio::cancellation_type) {
      auto locked = weak.lock();
      if (!locked) return;
      std::unique_lock inner(locked->mutex);
      auto it = std::find_if(locked->waiters.begin(), locked->waiters.end(),
                             [id](const auto& waiter) { return waiter.id == id; });
      if (it == locked->waiters.end()) return;
      auto waiter = std::move(*it);
      locked->waiters.erase(it);
      locked->waiting.fetch_sub(1, std::memory_order_relaxed);
      inner.unlock();
      detail::complete(waiter.executor, std::move(waiter.handler), asio::error::operation_aborted);
    });
  }
  state->waiters.push_back({id, std::move(handler), std::move(executor)});
  state->waiting.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> AsyncEvent::wait(std::uint64_t seen) {
  boost::system::error_code ignored;
  co_await async_wait(seen, asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace zav::session
