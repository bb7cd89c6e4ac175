#pragma once
// A thread of its own that runs submitted jobs one after another, in submission order, so that the
// callers never wait for slow output: a front-end that stopped reading its pipe, a stuck disk.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zav {

class SerialWorker {
 public:
  // At most `capacity` jobs wait; the thread starts with the first job.
  explicit SerialWorker(std::size_t capacity);
  // Waits for the job that runs now, drops the rest. A process-wide worker is never destroyed, so
  // that the process can end while its thread is blocked.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `job`. Returns false, dropping it, when the queue is full; when no thread can be
  // started the job runs on the calling thread instead.
  bool submit(std::function<void()> job);

  // Waits until every job submitted before this call has run, at most `limit`; true when they have.
  bool flush(std::chrono::milliseconds limit);

 private:
  void run();

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable progressed_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t submitted_ = 0;
  std::uint64_t finished_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zav
