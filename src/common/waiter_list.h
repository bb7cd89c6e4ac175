#pragma once
// The waiting side of the project's wait primitives (StopToken, the session's AsyncEvent):
// completion handlers parked until a wake-up. The primitive checks its own condition under the
// list's mutex before parking, so a wake-up can never fall between check and park. A parked waiter
// whose cancellation slot fires is taken out and completed with operation_aborted; every handler
// completes through its own executor, never inline.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace zav {

class WaiterList : public std::enable_shared_from_this<WaiterList> {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    boost::asio::any_io_executor executor;
  };

  std::mutex& mutex() { return mutex_; }

  // The caller holds `mutex()`.
  void park(Handler handler, boost::asio::any_io_executor executor);
  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }
  std::list<Waiter> take_all() { return std::exchange(waiters_, {}); }
  // Moves every waiter into `out`, oldest first, keeping their nodes for later parks.
  template <typename Container>
  void take_all_into(Container& out) {
    while (!waiters_.empty()) {
      out.push_back(std::move(waiters_.front()));
      recycle(waiters_.begin());
    }
  }
  std::optional<Waiter> take_oldest();

  // Runs the handler on its executor; call it after releasing the mutex.
  static void complete(Waiter waiter, boost::system::error_code ec = {});

 private:
  // Moves the (taken) waiter's node to the spare nodes, or frees it when enough are spare.
  void recycle(std::list<Waiter>::iterator node);

  // Nodes of waiters that have left, so that a wait reuses one instead of allocating it.
  static constexpr std::size_t MAX_SPARE_NODES = 8;

  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::list<Waiter> waiters_;
  std::list<Waiter> spare_;
};

}  // namespace zav
