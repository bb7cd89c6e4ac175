#include "common/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>

namespace zav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class EventLoop : public testing::TestWithParam<std::chrono::microseconds> {};

// Work arriving from another thread in bursts and after long pauses, and from the loop's own
// timers, all runs; the loop returns once nothing is left to do.
TEST_P(EventLoop, RunsWorkFromEverywhereAndEndsWhenNoneIsLeft) {
  asio::io_context loop(1);
  auto guard = asio::make_work_guard(loop);
  std::atomic<int> ran{0};
  asio::steady_timer timer(loop, 5ms);
  timer.async_wait([&](boost::system::error_code) { ++ran; });
  std::thread poster([&] {
    for (int burst = 0; burst < 20; ++burst) {
      for (int i = 0; i < 5; ++i) asio::post(loop, [&] { ++ran; });
      std::this_thread::sleep_for(burst % 2 == 0 ? 50us : 2ms);
    }
    guard.reset();
  });
  run_event_loop(loop, GetParam());
  poster.join();
  EXPECT_EQ(ran.load(), 101);
  EXPECT_TRUE(loop.stopped());
}

TEST_P(EventLoop, AStopFromAnotherThreadEndsAHeldLoop) {
  asio::io_context loop(1);
  auto guard = asio::make_work_guard(loop);
  asio::post(loop, [] {});  // one wake-up first, so that a polling window opens
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    loop.stop();
  });
  run_event_loop(loop, GetParam());
  stopper.join();
  EXPECT_TRUE(loop.stopped());
}

INSTANTIATE_TEST_SUITE_P(Windows, EventLoop, testing::Values(0us, 200us, 5000us));

}  // namespace
}  // namespace zav
