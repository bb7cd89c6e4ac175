#include "client/runtime.h"

#include <algorithm>
#include <system_error>

#include "common/event_loop.h"

namespace zav::client {

namespace asio = boost::asio;

std::thread Runtime::start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

Result<std::unique_ptr<Runtime>, ErrorSource> Runtime::build(unsigned loop_count,
                                                             std::chrono::microseconds poll_window,
                                                             const ThreadStarter& start) {
  std::unique_ptr<Runtime> runtime(new Runtime);
  try {
    for (unsigned i = 0; i < std::max(loop_count, 1u); ++i) {
      // A hint of one thread: the loop never wakes another thread when more work is queued.
      auto& loop = *runtime->loops_.emplace_back(std::make_unique<asio::io_context>(1));
      runtime->keep_running_.push_back(asio::make_work_guard(loop));
    }
    // Room for every thread first, so that a started thread is never dropped unjoined.
    runtime->threads_.reserve(runtime->loops_.size());
    for (auto& loop : runtime->loops_) {
      runtime->threads_.push_back(start([runtime = runtime.get(), &loop = *loop, poll_window] {
        run_event_loop(loop, poll_window);
        std::lock_guard lock(runtime->mutex_);
        ++runtime->loops_ended_;
        runtime->loop_ended_.notify_all();
      }));
    }
  } catch (const std::system_error& failure) {
    return unexpected(ErrorSource("Failed building the Runtime", ErrorSource(failure.code().message())));  // [sic]
  }
  return runtime;
}

void Runtime::finish(std::chrono::milliseconds limit) {
  keep_running_.clear();
  std::unique_lock lock(mutex_);
  if (!loop_ended_.wait_for(lock, limit, [this] { return loops_ended_ == threads_.size(); })) {
    for (auto& loop : loops_) loop->stop();
  }
  lock.unlock();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

Runtime::~Runtime() {
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  keep_running_.clear();
  // The last loop goes first: what it still holds may use the first loop's services, not the
  // reverse.
  while (!loops_.empty()) loops_.pop_back();
}

}  // namespace zav::client
