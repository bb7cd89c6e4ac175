#include "common/waiter_list.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <algorithm>

#include "common/continuation.h"

namespace zav {

void WaiterList::park(Handler handler, boost::asio::any_io_executor executor) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  const std::uint64_t id = next_id_++;
  if (slot.is_connected()) {
    // The slot names the waiter by id, so a late call after it completed does nothing.
    slot.assign([weak = weak_from_this(), id](boost::asio::cancellation_type) {
      auto list = weak.lock();
      if (!list) return;
      std::unique_lock lock(list->mutex_);
      auto it = std::find_if(list->waiters_.begin(), list->waiters_.end(),
                             [id](const Waiter& waiter) { return waiter.id == id; });
      if (it == list->waiters_.end()) return;
      Waiter waiter = std::move(*it);
      list->recycle(it);
      lock.unlock();
      complete(std::move(waiter), boost::asio::error::operation_aborted);
    });
  }
  if (spare_.empty()) {
    waiters_.push_back({id, std::move(handler), std::move(executor)});
    return;
  }
  auto node = spare_.begin();
  node->id = id;
  // Swapped, not move-assigned: Boost 1.81's any_completion_handler move assignment wraps the
  // source in itself (copying from an lvalue) and recurses without end.
  node->handler.swap(handler);
  node->executor = std::move(executor);
  waiters_.splice(waiters_.end(), spare_, node);
}

std::optional<WaiterList::Waiter> WaiterList::take_oldest() {
  if (waiters_.empty()) return std::nullopt;
  std::optional<Waiter> oldest(std::move(waiters_.front()));
  recycle(waiters_.begin());
  return oldest;
}

void WaiterList::recycle(std::list<Waiter>::iterator node) {
  if (spare_.size() < MAX_SPARE_NODES) {
    spare_.splice(spare_.end(), waiters_, node);
  } else {
    waiters_.erase(node);
  }
}

void WaiterList::complete(Waiter waiter, boost::system::error_code ec) {
  continue_through(waiter.executor, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

}  // namespace zav
