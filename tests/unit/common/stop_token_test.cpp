#include "common/stop_token.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/async.h"
#include "manual_clock.h"

namespace zav {
namespace {

using namespace std::chrono_literals;

TEST(StopToken, CancelWakesWaitersOnTokenAndChildren) {
  asio::io_context io;
  test::ManualClock clock;
  StopToken root;
  StopToken child = root.child();
  StopToken grandchild = child.child();
  int woken = 0;
  for (const StopToken* token : {&root, &child, &grandchild}) {
    asio::co_spawn(io, [token, &woken]() -> asio::awaitable<void> {
      co_await token->wait();
      ++woken;
    }, asio::detached);
  }
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await sleep_for(5ms, clock);
    EXPECT_EQ(woken, 0);
    root.cancel();
    root.cancel();  // idempotent
  }, asio::detached);
  clock.run(io, 1s);
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(StopToken, PendingWaitKeepsTheContextRunning) {
  asio::io_context io;
  StopToken token;
  bool woken = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await token.wait();
    woken = true;
  }, asio::detached);
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  io.run();  // must not return before the wait completes
  canceller.join();
  EXPECT_TRUE(woken);
}

TEST(StopToken, ChildCancelsAloneAndCopiesShareState) {
  StopToken root;
  StopToken child = root.child();
  StopToken copy = child;
  copy.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
}

TEST(StopToken, RacesWithOtherOperations) {
  asio::io_context io;
  test::ManualClock clock;
  StopToken token;
  std::optional<bool> finished_first;
  std::optional<bool> stopped_first;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The operation wins: the abandoned wait is removed, and a later cancel finds no waiter.
    finished_first = co_await until_stopped(sleep_for(1ms, clock), token);
    token.cancel();
    stopped_first = co_await until_stopped(sleep_for(10s, clock), token);
  }, asio::detached);
  clock.run(io, 1s);
  EXPECT_EQ(finished_first, true);
  EXPECT_EQ(stopped_first, false);
}

TEST(StopToken, CancelFromAnotherThreadWakesPoolWaiters) {
  asio::thread_pool pool(2);
  StopToken token;
  std::atomic<int> woken{0};
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      co_await token.child().wait();
      woken.fetch_add(1);
    }, asio::detached);
  }
  std::this_thread::sleep_for(10ms);
  std::thread canceller([&] { token.cancel(); });
  canceller.join();
  pool.join();
  EXPECT_EQ(woken.load(), 64);
}

TEST(WithTimeout, ReportsWhichSideFinished) {
  asio::io_context io;
  test::ManualClock clock;
  std::optional<int> fast;
  std::optional<int> slow;
  std::optional<int> unlimited;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto value_after = [](std::chrono::milliseconds delay, const Clock& clock) -> asio::awaitable<int> {
      co_await sleep_for(delay, clock);
      co_return 7;
    };
    fast = co_await with_timeout(value_after(1ms, clock), 1s, clock);
    slow = co_await with_timeout(value_after(10s, clock), 5ms, clock);
    // A limit of "forever" must not overflow the clock's time points.
    unlimited = co_await with_timeout(value_after(1ms, clock), std::chrono::steady_clock::duration::max(), clock);
  }, asio::detached);
  clock.run(io, 1min);
  EXPECT_EQ(fast, 7);
  EXPECT_EQ(slow, std::nullopt);
  EXPECT_EQ(unlimited, 7);
}


// The awaitable operators flatten an operation's own variant into the race's, so its second
// alternative once read as "the other side finished".
using Answer = std::variant<int, std::string>;

asio::awaitable<Answer> answer_after(std::chrono::milliseconds delay, Answer answer, const Clock& clock) {
  co_await sleep_for(delay, clock);
  co_return answer;
}

asio::awaitable<void> race_answers(const Clock& clock, std::vector<std::optional<Answer>>& seen) {
  const StopToken never_stopped;
  const std::vector<Answer> answers{Answer(7), Answer(std::string("text"))};
  for (const Answer& answer : answers) {
    auto timed = co_await with_timeout(answer_after(1ms, answer, clock), 1s, clock);
    seen.push_back(std::move(timed));
    auto raced = co_await until_stopped(answer_after(1ms, answer, clock), never_stopped);
    seen.push_back(std::move(raced));
  }
  auto late = co_await with_timeout(answer_after(10s, Answer(std::string("late")), clock), 5ms, clock);
  seen.push_back(std::move(late));
}

TEST(WithTimeout, KeepsAVariantResultWhole) {
  asio::io_context io;
  test::ManualClock clock;
  std::vector<std::optional<Answer>> seen;
  asio::co_spawn(io, race_answers(clock, seen), asio::detached);
  clock.run(io, 1min);
  const std::vector<std::optional<Answer>> expected{Answer(7), Answer(7), Answer(std::string("text")),
                                                    Answer(std::string("text")), std::nullopt};
  EXPECT_EQ(seen, expected);
}


// A caller cancelled during a race: every arm then returns, in an order the event loop picks (here
// an event's wait returns after the limit's sleep, a timer's before it; on Windows the order
// differs again), so neither helper may read "finished" from the arm that returned first.
asio::awaitable<int> seven_when_notified(AsyncEvent& event) {
  co_await event.wait(event.generation());
  co_return 7;
}

asio::awaitable<bool> timed_wait(AsyncEvent& event, const Clock& clock) {
  co_return co_await with_timeout(event.wait(event.generation()), 10s, clock);
}
asio::awaitable<bool> timed_value(AsyncEvent& event, const Clock& clock) {
  const auto value = co_await with_timeout(seven_when_notified(event), 10s, clock);
  co_return value.has_value();
}
asio::awaitable<bool> timed_timer(AsyncEvent&, const Clock& clock) {
  co_return co_await with_timeout(sleep_for(10s, steady_clock()), 10s, clock);
}
asio::awaitable<bool> stoppable_wait(AsyncEvent& event, const Clock&) {
  co_return co_await until_stopped(event.wait(event.generation()), StopToken());
}
asio::awaitable<bool> stoppable_value(AsyncEvent& event, const Clock&) {
  const auto value = co_await until_stopped(seven_when_notified(event), StopToken());
  co_return value.has_value();
}
asio::awaitable<bool> stoppable_timer(AsyncEvent&, const Clock&) {
  co_return co_await until_stopped(sleep_for(10s, steady_clock()), StopToken());
}

asio::awaitable<void> note_outcome(asio::awaitable<bool> race, std::optional<bool>& finished) {
  finished = co_await std::move(race);
}

TEST(WithTimeoutAndUntilStopped, ACallerCancelledDuringTheRaceSeesNothingFinished) {
  struct Case {
    const char* name;
    asio::awaitable<bool> (*race)(AsyncEvent&, const Clock&);
  };
  for (const Case c : {Case{"with_timeout, an event's wait", timed_wait}, Case{"with_timeout, a value", timed_value},
                       Case{"with_timeout, a timer", timed_timer}, Case{"until_stopped, an event's wait", stoppable_wait},
                       Case{"until_stopped, a value", stoppable_value}, Case{"until_stopped, a timer", stoppable_timer}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    test::ManualClock clock;
    AsyncEvent event;
    asio::cancellation_signal cancel;
    std::optional<bool> finished;
    asio::co_spawn(io, note_outcome(c.race(event, clock), finished),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
    ASSERT_FALSE(finished.has_value()) << "the race did not wait";
    cancel.emit(asio::cancellation_type::terminal);
    io.run_for(5s);
    EXPECT_EQ(finished, false);
  }
}

// run_on with a token: the operation ends when the token or the caller is cancelled, and a caller
// that loses a race waits only for that end.
struct NotesEnd {
  bool& ended;
  ~NotesEnd() { ended = true; }
};

asio::awaitable<int> value_after_noting_end(std::chrono::milliseconds delay, const Clock& clock, bool& ended) {
  NotesEnd note{ended};
  co_await sleep_for(delay, clock);
  co_return 7;
}

struct RunOnSeen {
  std::optional<int> finished;
  std::optional<int> stopped;
  std::size_t race_winner = 0;
  bool ended_when_race_returned = false;
  Clock::duration race_took{};
};

asio::awaitable<void> run_on_a_strand(asio::any_io_executor strand, const Clock& clock, RunOnSeen& seen) {
  using namespace asio::experimental::awaitable_operators;
  bool ended = false;
  seen.finished = co_await run_on(strand, value_after_noting_end(1ms, clock, ended), StopToken());
  StopToken stop;
  stop.cancel();
  seen.stopped = co_await run_on(strand, value_after_noting_end(1ms, clock, ended), stop);
  ended = false;
  const auto start = clock.now();
  auto race = co_await (run_on(strand, value_after_noting_end(10s, clock, ended), StopToken()) || sleep_for(5ms, clock));
  seen.race_winner = race.index();
  seen.ended_when_race_returned = ended;
  seen.race_took = clock.now() - start;
}

TEST(RunOn, EndsTheOperationOnItsTokenOrTheCallersCancellation) {
  asio::io_context io;
  test::ManualClock clock;
  RunOnSeen seen;
  asio::co_spawn(io, run_on_a_strand(asio::make_strand(io), clock, seen), asio::detached);
  clock.run(io, 1min);
  EXPECT_EQ(seen.finished, 7);
  EXPECT_EQ(seen.stopped, std::nullopt);
  EXPECT_EQ(seen.race_winner, 1u);
  EXPECT_TRUE(seen.ended_when_race_returned);
  EXPECT_LT(seen.race_took, 1s);
}

}  // namespace
}  // namespace zav
