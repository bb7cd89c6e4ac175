#pragma once
// The server program's event loops, one thread each, the first on the thread that runs them all.
// A connection's handlers on one loop own target sockets of another, so every loop's services
// shut down (destroying the handlers left) before any loop is destroyed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace zav::testserver {

namespace asio = boost::asio;

class EventLoops {
 public:
  explicit EventLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<Loop>());
      idle_guards_.push_back(asio::make_work_guard(*loops_.back()));
    }
  }
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;
  ~EventLoops() {
    for (auto& loop : loops_) loop->shut_down();
  }

  asio::io_context& first() { return *loops_.front(); }
  std::vector<asio::any_io_executor> executors() {
    std::vector<asio::any_io_executor> all;
    for (auto& loop : loops_) all.emplace_back(loop->get_executor());
    return all;
  }
  // Returns once stop() has ended every loop.
  void run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
    loops_.front()->run();
    for (auto& thread : threads) thread.join();
  }
  // Safe from any thread.
  void stop() {
    for (auto& loop : loops_) loop->stop();
  }

 private:
  struct Loop : asio::io_context {
    Loop() : asio::io_context(1) {}  // run by one thread
    void shut_down() { shutdown(); }
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle_guards_;
};

}  // namespace zav::testserver
