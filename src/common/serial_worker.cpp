#include "common/serial_worker.h"

#include <system_error>

namespace zav {

SerialWorker::SerialWorker(std::size_t capacity) : capacity_(capacity) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SerialWorker::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      lock.unlock();
      job();
      return true;
    }
  }
  if (jobs_.size() >= capacity_) return false;
  jobs_.push_back(std::move(job));
  ++submitted_;
  lock.unlock();
  wake_.notify_one();
  return true;
}

bool SerialWorker::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = submitted_;
  return progressed_.wait_for(lock, limit, [&] { return finished_ >= target; });
}

void SerialWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
    ++finished_;
    progressed_.notify_all();
  }
}

}  // namespace zav
