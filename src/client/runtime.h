#pragma once
// The runtime the run goes on: event loops with a thread each. Built whole or not at all: when a
// thread cannot be started, the threads already running are stopped and joined.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace zav::client {

class Runtime {
 public:
  // Starts a thread that runs `body`; throws std::system_error when none can be started.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
  static std::thread start_thread(std::function<void()> body);

  // `loop_count` loops (at least one), each run by its own thread with `poll_window`
  // (common/event_loop.h). Every loop keeps running until finish(), work or none. Fails with
  // "Failed building the Runtime" and the system's cause.
  static Result<std::unique_ptr<Runtime>, ErrorSource> build(unsigned loop_count,
                                                             std::chrono::microseconds poll_window,
                                                             const ThreadStarter& start = start_thread);
  // Stops the loops and joins their threads; the loops are destroyed last to first.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& first_loop() { return *loops_.front(); }
  boost::asio::io_context& last_loop() { return *loops_.back(); }

  // Lets the loops end once their work is done, at most `limit`; then stops the rest and joins
  // every thread.
  void finish(std::chrono::milliseconds limit);

 private:
  Runtime() = default;

  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable loop_ended_;
  std::size_t loops_ended_ = 0;
};

}  // namespace zav::client
