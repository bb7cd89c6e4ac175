// The worker thread behind status output and the diagnostics log: jobs run in order, a job that
// hangs holds up nobody who submits, the backlog is bounded, and flush tells whether all ran.
#include "common/serial_worker.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

namespace zav {
namespace {

using namespace std::chrono_literals;

TEST(SerialWorker, RunsJobsInOrderAndFlushWaitsForThem) {
  SerialWorker worker(16);
  std::mutex mutex;
  std::vector<int> ran;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(worker.submit([&, i] {
      std::lock_guard lock(mutex);
      ran.push_back(i);
    }));
  }
  ASSERT_TRUE(worker.flush(5s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(SerialWorker, HangingJobHoldsUpNoSubmitterAndTheBacklogIsBounded) {
  SerialWorker worker(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(worker.submit([&started, released] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();  // the hanging job has left the queue

  int ran = 0;
  EXPECT_TRUE(worker.submit([&ran] { ++ran; }));
  EXPECT_TRUE(worker.submit([&ran] { ++ran; }));
  EXPECT_FALSE(worker.submit([&ran] { ++ran; })) << "a third waiting job is dropped";
  EXPECT_FALSE(worker.flush(20ms));

  release.set_value();
  EXPECT_TRUE(worker.flush(5s));
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace zav
