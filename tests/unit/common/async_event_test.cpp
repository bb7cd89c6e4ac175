// AsyncEvent: who a notify wakes, cancelled waits, a lost race of the outcome-free wait(), and
// waiters abandoned unresumed.
// Handlers are bound to the test's io_context, which runs their completions.
// Rounds of more waiters than the list keeps spare nodes for check that reused nodes carry the
// right handler.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/async.h"
#include "common/async_event.h"

namespace zav {
namespace {

using boost::system::error_code;

TEST(AsyncEventTest, NotifyWakesEveryWaiterAndCancelledOnesEndAborted) {
  asio::io_context io;
  AsyncEvent event;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    constexpr int waiters = 12;
    std::deque<asio::cancellation_signal> signals(waiters);
    std::vector<std::optional<error_code>> outcomes(waiters);
    const auto seen = event.generation();
    for (int i = 0; i < waiters; ++i) {
      event.async_wait(seen, asio::bind_cancellation_slot(signals[i].slot(), asio::bind_executor(io, [&outcomes, i](error_code ec) {
                                                             outcomes[i] = ec;
                                                           })));
    }
    for (int i = 0; i < waiters; i += 3) signals[i].emit(asio::cancellation_type::terminal);
    io.restart();
    io.run();
    for (int i = 0; i < waiters; ++i) {
      EXPECT_EQ(outcomes[i].has_value(), i % 3 == 0) << i;
    }
    event.notify();
    io.restart();
    io.run();
    for (int i = 0; i < waiters; ++i) {
      ASSERT_TRUE(outcomes[i].has_value()) << i;
      EXPECT_EQ(*outcomes[i], i % 3 == 0 ? error_code(asio::error::operation_aborted) : error_code()) << i;
    }
  }
}

TEST(AsyncEventTest, NotifyOneWakesTheOldestAndAStaleGenerationCompletesAtOnce) {
  asio::io_context io;
  AsyncEvent event;
  const auto seen = event.generation();
  std::vector<int> woken;
  for (int i = 0; i < 3; ++i) event.async_wait(seen, asio::bind_executor(io, [&woken, i](error_code) { woken.push_back(i); }));
  event.notify_one();
  io.run();
  EXPECT_EQ(woken, std::vector<int>{0});
  bool at_once = false;
  event.async_wait(seen, asio::bind_executor(io, [&](error_code ec) { at_once = !ec; }));
  io.restart();
  io.run();
  EXPECT_TRUE(at_once);
  event.notify_one();
  event.notify_one();
  io.restart();
  io.run();
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));
}

TEST(AsyncEventTest, AWaitThatLosesARaceReturnsQuietly) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  AsyncEvent event;
  std::optional<std::size_t> winner;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto outcome = co_await (event.wait(event.generation()) || sleep_for(std::chrono::milliseconds(1)));
    winner = outcome.index();
  }, asio::detached);
  io.run();
  EXPECT_EQ(winner, 1u);

  // A notify between reading the generation and waiting is not missed.
  winner.reset();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    const auto seen = event.generation();
    event.notify();
    auto outcome = co_await (event.wait(seen) || sleep_for(std::chrono::seconds(5)));
    winner = outcome.index();
  }, asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(winner, 0u);
}

// Parks on `event` while its frame holds the shared object; sets `*resumed` if it ever wakes.
asio::awaitable<void> park_holding(AsyncEvent* event, std::shared_ptr<int> /*held*/, bool* resumed) {
  co_await event->wait(event->generation());
  *resumed = true;
}

TEST(AsyncEventTest, AbandonDropsParkedWaitersAndWhatTheyHoldUnresumed) {
  asio::io_context io;
  AsyncEvent event;
  auto held = std::make_shared<int>(0);
  bool resumed = false;
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, park_holding(&event, held, &resumed), asio::detached);
  io.poll();
  ASSERT_EQ(held.use_count(), 4);
  event.abandon();
  event.notify();
  // A dropped coroutine unwinds through its executor.
  io.poll();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace zav
