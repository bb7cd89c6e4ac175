/*
 * Checks TaskSet, a bounded set of coroutines whose ends its owner collects one at a time. Most
 * tests are coroutines run on an io_context served by two threads: they spawn tasks, then take the
 * ends through next_end or join and check them inside the coroutine. The last test uses a single
 * thread, because it depends on the order in which two waiters are woken by the same end.
 */
#include "common/task_set.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <stdexcept>
#include <thread>

namespace zav {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> finish_after(std::chrono::milliseconds delay, int value) {
  co_await sleep_for(delay);
  co_return value;
}

// The co_await makes this a coroutine, so the exception comes out when the task runs and not from
// the call that creates it.
asio::awaitable<int> fail_after(std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  throw std::runtime_error("relay bug");
}

asio::awaitable<int> wait_forever() {
  co_await wait_until_cancelled();
  co_return 0;
}

// Runs `body` on two threads, as the client runs its tasks.
template <typename Body>
void run_on_two_threads(Body body) {
  asio::io_context io(2);
  // Spawned before either thread calls run, which would return at once on a context without work.
  // The future also carries any exception out of the body.
  auto done = asio::co_spawn(io, body(io.get_executor()), asio::use_future);
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  // Rethrows what the body threw. It comes after the join, since unwinding past a joinable thread
  // would end the process.
  done.get();
}

asio::awaitable<void> ends_in_order_and_tells_failures(asio::any_io_executor executor) {
  TaskSet<int> tasks(executor, 3);
  // The delays differ from the spawn order: the failing task ends first, after 10 ms, while the
  // other two are still running.
  EXPECT_TRUE(tasks.spawn(finish_after(60ms, 1)));
  EXPECT_TRUE(tasks.spawn(fail_after(10ms)));
  EXPECT_TRUE(tasks.spawn(finish_after(30ms, 3)));
  EXPECT_FALSE(tasks.spawn(finish_after(1ms, 4))) << "the set is full";
  EXPECT_FALSE(tasks.try_next_end()) << "nothing has ended yet";

  const auto failed = co_await tasks.next_end();
  EXPECT_TRUE(failed && failed->abnormal && !failed->value);
  EXPECT_TRUE(tasks.spawn(finish_after(1ms, 5))) << "an end frees a place";
  std::vector<int> values;
  for (int i = 0; i < 3; ++i) {
    const auto end = co_await tasks.next_end();
    EXPECT_TRUE(end && !end->abnormal && end->value);
    if (end && end->value) values.push_back(*end->value);
  }
  // By their delays the values would tend to arrive as 5, 3, 1. Sorting keeps the check
  // independent of how two threads interleave.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(tasks.size(), 0u);
  EXPECT_FALSE(co_await tasks.next_end()) << "an empty set has nothing to wait for";
}

TEST(TaskSet, EndsInOrderAndTellsFailuresFromReturns) { run_on_two_threads(ends_in_order_and_tells_failures); }

asio::awaitable<void> abort_ends_waiting_tasks(asio::any_io_executor executor) {
  TaskSet<int> tasks(executor, 4);
  for (int i = 0; i < 4; ++i) tasks.spawn(wait_forever());
  co_await sleep_for(10ms);
  tasks.abort();
  // The limit turns a join that never completes into a failed expectation instead of a hang.
  const bool joined = co_await with_timeout(tasks.join(), 5s);
  EXPECT_TRUE(joined);
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(TaskSet, AbortEndsWaitingTasksAndJoinWaitsForThem) { run_on_two_threads(abort_ends_waiting_tasks); }

// A wait for an end that loses a race, as the packet loop's wait does, takes nothing away: the ends
// that come later all reach the owner.
asio::awaitable<void> lost_race_loses_no_end(asio::any_io_executor executor) {
  using namespace asio::experimental::awaitable_operators;
  TaskSet<int> tasks(executor, 3);
  for (int i = 0; i < 3; ++i) tasks.spawn(finish_after(50ms, i));
  // The sleep ends after 5 ms and the tasks after 50 ms, so next_end is cancelled while it is
  // still pending and index 0 wins.
  const auto raced = co_await (sleep_for(5ms) || tasks.next_end());
  EXPECT_EQ(raced.index(), 0u);
  const bool joined = co_await with_timeout(tasks.join(), 5s);
  EXPECT_TRUE(joined) << "an end went missing";
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(TaskSet, AWaitThatLosesARaceLosesNoEnd) { run_on_two_threads(lost_race_loses_no_end); }

asio::awaitable<int> finish_now() { co_return 1; }

// The waiter for an end, woken first, cancels the failure watch, whose own wake-up is already on its
// way (as when an accept wins over the watch while a relay ends): the watch reports a cancelled
// wait rather than throwing.
asio::awaitable<void> take_end_then_stop(TaskSet<int>& tasks, asio::cancellation_signal& stop_watch) {
  co_await tasks.next_end();
  stop_watch.emit(asio::cancellation_type::terminal);
}

TEST(TaskSet, AFailureWatchCancelledAsItWakesReportsNoFailure) {
  asio::io_context io(1);
  TaskSet<int> tasks(io.get_executor(), 2);
  asio::cancellation_signal stop_watch;
  // Spawned ahead of the failure watch, so that this waiter is the first to be woken by the task's
  // end.
  asio::co_spawn(io, take_end_then_stop(tasks, stop_watch), asio::detached);
  std::exception_ptr thrown;
  std::optional<bool> failed;
  asio::co_spawn(io, tasks.failure(),
                 asio::bind_cancellation_slot(stop_watch.slot(), [&thrown, &failed](std::exception_ptr error, bool seen) {
                   thrown = error;
                   // Set only when nothing was thrown, so an empty value afterwards means that the
                   // watch threw or never completed.
                   if (!error) failed = seen;
                 }));
  // Comes last, so that both waiters are queued ahead of the task whose end wakes them.
  tasks.spawn(finish_now());
  io.run();
  EXPECT_FALSE(thrown) << "the cancelled watch threw";
  EXPECT_EQ(failed, false);
}

}  // namespace
}  // namespace zav
