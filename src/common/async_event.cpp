#include "common/async_event.h"

#include <boost/container/small_vector.hpp>
#include <list>
#include <atomic>

#include "common/waiter_list.h"

namespace zav {
namespace detail {

struct AsyncEventState {
  std::atomic<std::uint64_t> generation{0};
  // At least the number of parked waiters (a cancelled waiter leaves it high until the next
  // notify). A waiter counts itself before it reads the generation and a notify moves the
  // generation on before it reads the count, both sequentially consistent: either the notify
  // sees the waiter, or the waiter sees the new generation. So a notify that reads 0 has nobody to
  // wake and skips the lock.
  std::atomic<std::size_t> registered{0};
  std::shared_ptr<WaiterList> waiters = std::make_shared<WaiterList>();
};

}  // namespace detail

AsyncEvent::AsyncEvent() : state_(std::make_shared<detail::AsyncEventState>()) {}

std::uint64_t AsyncEvent::generation() const { return state_->generation.load(std::memory_order_acquire); }

void AsyncEvent::notify() {
  auto& state = *state_;
  state.generation.fetch_add(1, std::memory_order_seq_cst);
  if (state.registered.load(std::memory_order_seq_cst) == 0) return;
  boost::container::small_vector<WaiterList::Waiter, 2> woken;
  {
    std::lock_guard lock(state.waiters->mutex());
    state.waiters->take_all_into(woken);
    state.registered.store(0, std::memory_order_relaxed);
  }
  for (auto& waiter : woken) WaiterList::complete(std::move(waiter));
}

void AsyncEvent::notify_one() {
  auto& state = *state_;
  state.generation.fetch_add(1, std::memory_order_seq_cst);
  if (state.registered.load(std::memory_order_seq_cst) == 0) return;
  std::optional<WaiterList::Waiter> woken;
  {
    std::lock_guard lock(state.waiters->mutex());
    woken = state.waiters->take_oldest();
    state.registered.store(state.waiters->size(), std::memory_order_relaxed);
  }
  if (woken) WaiterList::complete(std::move(*woken));
}

void AsyncEvent::abandon() {
  auto& state = *state_;
  std::list<WaiterList::Waiter> dropped;
  {
    std::lock_guard lock(state.waiters->mutex());
    dropped = state.waiters->take_all();
    state.registered.store(0, std::memory_order_relaxed);
  }
  // The handlers go here, outside the lock; a coroutine's frames unwind through its executor, or
  // with the queue of a loop that is shutting down.
}

void AsyncEvent::add_waiter(const std::shared_ptr<detail::AsyncEventState>& state, std::uint64_t seen,
                            asio::any_io_executor executor,
                            asio::any_completion_handler<void(boost::system::error_code)> handler) {
  std::unique_lock lock(state->waiters->mutex());
  state->registered.fetch_add(1, std::memory_order_seq_cst);
  if (state->generation.load(std::memory_order_seq_cst) != seen) {
    state->registered.fetch_sub(1, std::memory_order_relaxed);
    lock.unlock();
    WaiterList::complete({0, std::move(handler), std::move(executor)});
    return;
  }
  state->waiters->park(std::move(handler), std::move(executor));
}

}  // namespace zav
