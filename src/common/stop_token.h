#pragma once
// StopToken: a clonable cancellation signal. cancel() is idempotent and wakes every coroutine that
// waits on this token or on any child made from it; a child can be cancelled alone. Copies share
// one state. Waiting is an Asio operation, so it races with other operations through the awaitable
// operators (`co_await (op() || token.wait())`) and honours per-operation cancellation.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>

namespace zav {

namespace asio = boost::asio;

namespace detail {
struct StopState;
}

class StopToken {
 public:
  StopToken();

  // A new token that is cancelled with this one (or alone). Born cancelled if this one is.
  StopToken child() const;

  void cancel() const;
  bool is_cancelled() const;

  // Completes with success once the token is cancelled (at once if it already is), or with
  // operation_aborted when the wait itself is cancelled through its cancellation slot.
  template <typename CompletionToken = asio::use_awaitable_t<>>
  auto async_wait(CompletionToken&& token = {}) const {
    return asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [state = state_](auto handler) {
          // A tracked executor keeps the waiter's io_context running while only this wait is pending.
          asio::any_io_executor executor = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                                        asio::execution::outstanding_work.tracked);
          add_waiter(state, std::move(executor),
                     asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler)));
        },
        token);
  }

  // Waits for cancellation; never fails (an aborted wait also returns).
  asio::awaitable<void> wait() const;

 private:
  explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  static void add_waiter(const std::shared_ptr<detail::StopState>& state, asio::any_io_executor executor,
                         asio::any_completion_handler<void(boost::system::error_code)> handler);

  std::shared_ptr<detail::StopState> state_;
};

}  // namespace zav
