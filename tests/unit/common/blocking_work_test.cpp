// Blocking calls awaited from coroutines on a multi-threaded runtime: the result resumes the caller
// on its own strand, a time limit ends the wait for a call that hangs, and a time limit that fires
// just as the call returns is harmless.
#include "common/blocking_work.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/async.h"

namespace zav {
namespace {

using namespace std::chrono_literals;
using Strand = asio::strand<asio::io_context::executor_type>;

// Runs `count` coroutines made by `make(i)` on a two-thread io_context until all have finished.
template <typename Make>
auto run_all(int count, Make make) {
  asio::io_context io(2);
  using Value = typename decltype(make(0))::value_type;
  std::vector<std::future<Value>> futures;
  for (int i = 0; i < count; ++i) futures.push_back(asio::co_spawn(asio::make_strand(io), make(i), asio::use_future));
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  std::vector<Value> values;
  for (auto& future : futures) values.push_back(future.get());
  return values;
}

asio::awaitable<bool> resumes_on_strand(Strand strand, asio::thread_pool::executor_type pool) {
  auto describe = [text = std::string(40, 'x')] { return text.size(); };
  const auto size = co_await run_blocking(pool, std::move(describe));
  const bool on_strand = strand.running_in_this_thread();
  auto nothing = [] {};
  co_await run_blocking(pool, std::move(nothing));
  co_return size == 40 && on_strand && strand.running_in_this_thread();
}

TEST(BlockingWork, PoolCallResumesTheCallerOnItsStrand) {
  asio::io_context io(2);
  asio::thread_pool pool(1);
  auto strand = asio::make_strand(io);
  auto outcome = asio::co_spawn(strand, resumes_on_strand(strand, pool.get_executor()), asio::use_future);
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  EXPECT_TRUE(outcome.get());
  pool.join();
}

asio::awaitable<std::optional<int>> call_with_limit(std::shared_future<void> release, std::chrono::milliseconds limit) {
  auto hang = [release] {
    release.wait();
    return 7;
  };
  auto answer = co_await with_timeout(run_on_own_thread(std::move(hang)), limit);
  co_return answer ? *answer : std::nullopt;
}

TEST(BlockingWork, TimeLimitEndsTheWaitForAHangingCall) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  const auto started = std::chrono::steady_clock::now();
  asio::io_context io;
  auto outcome = asio::co_spawn(io, call_with_limit(released, 20ms), asio::use_future);
  io.run();  // returns once the wait ended: the abandoned call holds no work
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(outcome.get(), std::nullopt);
  release.set_value();  // the abandoned thread ends alone

  std::promise<void> ready;
  ready.set_value();
  asio::io_context again;
  auto answered = asio::co_spawn(again, call_with_limit(ready.get_future().share(), 5s), asio::use_future);
  again.run();
  EXPECT_EQ(answered.get(), 7);
}

asio::awaitable<std::optional<int>> call_in_allowance(ThreadAllowance& threads, std::shared_future<void> release,
                                                      std::chrono::milliseconds limit) {
  auto place = threads.take();
  if (!place) co_return std::nullopt;
  auto hang = [release, place = std::move(*place)] {
    release.wait();
    return 7;
  };
  auto answer = co_await with_timeout(run_on_own_thread(std::move(hang)), limit);
  co_return answer ? *answer : std::nullopt;
}

TEST(BlockingWork, CallsThatHangKeepTheirPlaceUntilTheirThreadEnds) {
  ThreadAllowance threads(2);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  asio::io_context io;
  for (int i = 0; i < 2; ++i) {
    auto outcome = asio::co_spawn(io, call_in_allowance(threads, released, 10ms), asio::use_future);
    io.restart();
    io.run();
    EXPECT_EQ(outcome.get(), std::nullopt);
  }
  // Both callers gave up; their threads still hang and hold both places.
  EXPECT_EQ(threads.running(), 2u);
  EXPECT_FALSE(threads.take().has_value());
  release.set_value();
  for (int i = 0; i < 500 && threads.running() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threads.running(), 0u);

  std::promise<void> ready;
  ready.set_value();
  auto answered = asio::co_spawn(io, call_in_allowance(threads, ready.get_future().share(), 5s), asio::use_future);
  io.restart();
  io.run();
  EXPECT_EQ(answered.get(), 7);
}

asio::awaitable<int> race_call_and_limit(int round) {
  const auto busy = std::chrono::microseconds(100 + round % 50);
  auto work = [busy] {
    std::this_thread::sleep_for(busy);
    return 1;
  };
  auto answer = co_await with_timeout(run_on_own_thread(std::move(work)), std::chrono::microseconds(120));
  co_return answer && *answer ? 1 : 0;
}

TEST(BlockingWork, LimitFiringAsTheCallReturnsIsHarmless) {
  // Call and limit end within microseconds of each other, over and over; under the sanitizers a
  // completion racing a cancellation would show as a use after free.
  const auto answered = run_all(400, race_call_and_limit);
  EXPECT_EQ(answered.size(), 400u);
}

}  // namespace
}  // namespace zav
