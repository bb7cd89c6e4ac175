#pragma once
// A bounded set of tasks that one owner starts, waits on and ends: the packet loop's tasks, a
// worker's relays. Each task runs on a strand of its own. The owner learns of every end through a
// channel as large as the set, so a finishing task never waits for the owner; an end says whether
// the task returned (normal) or failed with an exception (abnormal). abort() asks every task to
// end at its next wait; join() waits until all have ended. The set's own methods are for its
// owner's coroutine only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "common/async.h"
#include "common/stop_token.h"
#include "session/task_strand.h"

namespace zav::packet {

namespace asio = boost::asio;

template <typename Value>
class TaskSet {
 public:
  struct End {
    std::optional<Value> value;  // empty when the task was aborted or failed
    bool abnormal = false;       // the task failed with an exception
  };

  TaskSet(asio::any_io_executor executor, std::size_t capacity)
      : executor_(std::move(executor)),
        capacity_(capacity),
        ends_(std::make_shared<Channel>(executor_, capacity)) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  std::size_t size() const { return running_; }
  bool full() const { return running_ >= capacity_; }

  // Starts `body` unless the set is full; false then, and `body` never runs.
  bool spawn(asio::awaitable<Value> body) {
    if (full()) return false;
    ++running_;
    asio::co_spawn(session::make_task_strand(executor_), guarded(std::move(body), stop_),
                   [ends = ends_](std::exception_ptr failure, std::optional<Value> value) {
                     ends->try_send(boost::system::error_code(), End{std::move(value), failure != nullptr});
                   });
    return true;
  }

  // The next task to end, waiting for it; nullopt when the set is empty or the wait is cancelled.
  asio::awaitable<std::optional<End>> next_end() {
    if (running_ == 0) co_return std::nullopt;
    auto [error, end] = co_await ends_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
    --running_;
    co_return std::move(end);
  }

  // A task that has already ended, without waiting.
  std::optional<End> try_next_end() {
    std::optional<End> taken;
    ends_->try_receive([&taken](boost::system::error_code, End end) { taken = std::move(end); });
    if (taken) --running_;
    return taken;
  }

  void abort() { stop_.cancel(); }

  // Waits until every task has ended (abort() first to make them end soon).
  asio::awaitable<void> join() {
    while (running_ > 0) {
      const auto end = co_await next_end();
      if (!end) break;  // only a cancelled wait gets here
    }
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, End)>;

  static asio::awaitable<std::optional<Value>> guarded(asio::awaitable<Value> body, StopToken stop) {
    auto value = co_await until_stopped(std::move(body), stop);
    co_return value;
  }

  asio::any_io_executor executor_;
  std::size_t capacity_;
  std::shared_ptr<Channel> ends_;
  StopToken stop_;
  std::size_t running_ = 0;
};

}  // namespace zav::packet
