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
  std::optional<Waiter> take_oldest();

  // Runs the handler on its executor; call it after releasing the mutex.
  static void complete(Waiter waiter, boost::system::error_code ec = {});

 private:
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace zav
