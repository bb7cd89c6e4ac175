#pragma once
// Blocking calls awaited from coroutines. The call runs as a plain function on another thread and
// its result is posted back to the awaiting coroutine's own executor. Nothing here hands a
// coroutine to another executor: Asio forwards a cancellation across executors by posting a raw
// pointer to a signal that the finished operation may already have freed, so a time limit that
// fires as the call returns would touch freed memory.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

namespace zav {

namespace asio = boost::asio;

namespace detail {

template <typename Value>
struct CompletionOf {
  using type = void(Value);
};
template <>
struct CompletionOf<void> {
  using type = void();
};

// The awaiting side of a call running on a thread of its own: completed once, by whichever comes
// first, the call's result or a cancellation.
template <typename Value>
class DetachedCall {
 public:
  template <typename Handler>
  explicit DetachedCall(Handler handler)
      : resume_on_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void complete(std::optional<Value> value) {
    std::unique_lock lock(mutex_);
    if (!handler_) return;
    auto handler = std::move(handler_);
    auto resume_on = std::move(resume_on_);
    lock.unlock();
    asio::post(resume_on, [handler = std::move(handler), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
  }

 private:
  std::mutex mutex_;
  asio::any_io_executor resume_on_;  // tracked, so the runtime waits for the answer
  asio::any_completion_handler<void(std::optional<Value>)> handler_;
};

}  // namespace detail

// Runs `work` on `pool` and resumes the awaiting coroutine on its own executor with the result.
// Not cancellable: a race lost to another branch still waits until `work` returns, so `work` must
// be short or end by itself when the run stops.
template <typename Executor, typename Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Executor pool, Work work) {
  using Value = std::invoke_result_t<Work&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, typename detail::CompletionOf<Value>::type>(
      [](auto handler, Executor pool, Work work) {
        auto resume_on =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(pool, [handler = std::move(handler), work = std::move(work),
                          resume_on = std::move(resume_on)]() mutable {
          if constexpr (std::is_void_v<Value>) {
            work();
            asio::post(resume_on, std::move(handler));
          } else {
            asio::post(resume_on, [handler = std::move(handler), value = work()]() mutable {
              std::move(handler)(std::move(value));
            });
          }
        });
      },
      asio::use_awaitable, std::move(pool), std::move(work));
}

// Bounds the threads that run_on_own_thread leaves running. A call takes a place and hands it to
// its work; the place is given back when the work is destroyed, that is when its thread ends, so a
// call that hangs keeps its place however long its caller has stopped waiting.
class ThreadAllowance {
  struct State {
    std::mutex mutex;
    std::size_t running = 0;
    std::size_t limit;
  };

 public:
  class Place {
   public:
    Place(Place&& other) noexcept : state_(std::move(other.state_)) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->running;
    }

   private:
    friend class ThreadAllowance;
    explicit Place(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;  // shared: a thread may outlive the allowance
  };

  explicit ThreadAllowance(std::size_t limit) : state_(std::make_shared<State>()) { state_->limit = limit; }

  // A place for one more thread; nullopt while `limit` threads hold one.
  std::optional<Place> take() {
    std::lock_guard lock(state_->mutex);
    if (state_->running >= state_->limit) return std::nullopt;
    ++state_->running;
    return Place(state_);
  }
  std::size_t running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
  }

 private:
  std::shared_ptr<State> state_;
};

// Runs `work` on a detached thread of its own and resumes the awaiting coroutine with its result,
// or with nullopt as soon as the await is cancelled (a time limit, a stop); the thread then ends
// alone and its result is dropped. For calls that cannot be interrupted and may hang for long,
// such as the system resolver. Also nullopt when no thread can be started.
template <typename Work>
asio::awaitable<std::optional<std::invoke_result_t<Work&>>> run_on_own_thread(Work work) {
  using Value = std::invoke_result_t<Work&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Value>)>(
      [](auto handler, Work work) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto call = std::make_shared<detail::DetachedCall<Value>>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([call](asio::cancellation_type) { call->complete(std::nullopt); });
        }
        try {
          std::thread([call, work = std::move(work)]() mutable { call->complete(work()); }).detach();
        } catch (const std::system_error&) {
          call->complete(std::nullopt);
        }
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace zav
