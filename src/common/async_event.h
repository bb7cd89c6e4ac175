#pragma once
// AsyncEvent: a generation counter that coroutines can wait on. A waiter first reads the
// generation, then checks its condition, and only then waits for the generation to move on, so a
// notify() between the check and the wait is never missed. Waiting consumes nothing, so a wait can
// lose a race (`||`) against another operation without losing any item; this is what makes the
// session's bounded queues safe to race against cancellation and time-outs.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace zav {

namespace asio = boost::asio;

namespace detail {
struct AsyncEventState;

// A wait whose waiter takes no outcome: the handler is called without arguments, so neither an
// error nor an exception reaches it.
template <typename Handler>
struct IgnoreWaitOutcome {
  Handler handler;
  void operator()(boost::system::error_code) { std::move(handler)(); }
};
}  // namespace detail

class AsyncEvent {
 public:
  AsyncEvent();

  std::uint64_t generation() const;
  // Moves the generation on and wakes every waiter. Cheap when nobody waits (no lock).
  void notify();
  // Moves the generation on and wakes the longest waiting waiter only. A woken waiter that does
  // not use the wake-up must pass it on with another notify_one().
  void notify_one();
  // Drops every parked waiter without resuming it, for an event whose loop has stopped: a waiter
  // that will never run would otherwise keep what its handler holds (often the event's owner).
  void abandon();

  // Completes once the generation differs from `seen` (at once if it already does), or with
  // operation_aborted when the wait is cancelled through its cancellation slot.
  template <typename CompletionToken = asio::use_awaitable_t<>>
  auto async_wait(std::uint64_t seen, CompletionToken&& token = {}) {
    return asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [state = state_, seen](auto handler) { start_wait(state, seen, std::move(handler)); }, token);
  }

  // Waits as above and never fails (an aborted wait also returns). The wait is the awaitable
  // itself, without a coroutine around it.
  asio::awaitable<void> wait(std::uint64_t seen) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [state = state_, seen](auto handler) {
          start_wait(state, seen, detail::IgnoreWaitOutcome<decltype(handler)>{std::move(handler)});
        },
        asio::use_awaitable);
  }

 private:
  template <typename Handler>
  static void start_wait(const std::shared_ptr<detail::AsyncEventState>& state, std::uint64_t seen, Handler handler) {
    asio::any_io_executor executor = asio::get_associated_executor(handler, asio::system_executor());
    add_waiter(state, seen, std::move(executor),
               asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler)));
  }
  static void add_waiter(const std::shared_ptr<detail::AsyncEventState>& state, std::uint64_t seen,
                         asio::any_io_executor executor,
                         asio::any_completion_handler<void(boost::system::error_code)> handler);

  std::shared_ptr<detail::AsyncEventState> state_;
};

}  // namespace zav

namespace boost::asio {

// The wrapped handler keeps the executor, cancellation slot and allocator of the handler inside.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, zav::detail::IgnoreWaitOutcome<Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const zav::detail::IgnoreWaitOutcome<Handler>& wrapper) noexcept {
    return Associator<Handler, DefaultCandidate>::get(wrapper.handler);
  }
  static auto get(const zav::detail::IgnoreWaitOutcome<Handler>& wrapper,
                  const DefaultCandidate& candidate) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(wrapper.handler, candidate)) {
    return Associator<Handler, DefaultCandidate>::get(wrapper.handler, candidate);
  }
};

}  // namespace boost::asio
