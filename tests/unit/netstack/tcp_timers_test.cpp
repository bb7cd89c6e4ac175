// The timer set of a TCP connection: which timers run, which have expired, and the earliest.
#include <gtest/gtest.h>

#include <vector>

#include "netstack/tcp_timers.h"

namespace zav::netstack {
namespace {

using namespace std::chrono_literals;

const Instant T0{std::chrono::hours(1)};

TEST(TcpTimers, NextDeadlineIsTheEarliestRunningTimer) {
  struct Step {
    enum { Set, Start, Cancel, CancelAll } action;
    TcpTimer timer;
    Duration at{};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<TcpTimer> ignored;
    std::optional<Duration> next;  // from T0
  };
  using enum TcpTimer;
  const Case cases[] = {
      {"none", {}, std::nullopt, std::nullopt},
      {"one", {{Step::Set, Idle, 7200s}}, std::nullopt, 7200s},
      {"the earliest of several",
       {{Step::Set, Idle, 7200s}, {Step::Set, KeepAlive, 28s}, {Step::Set, Retransmit, 1s}, {Step::Set, TimeWait, 2s}},
       std::nullopt, 1s},
      {"set again moves it later", {{Step::Set, Retransmit, 1s}, {Step::Set, Retransmit, 3s}, {Step::Set, Idle, 5s}},
       std::nullopt, 3s},
      {"start leaves a running one", {{Step::Set, Retransmit, 1s}, {Step::Start, Retransmit, 3s}}, std::nullopt, 1s},
      {"start after a cancel", {{Step::Set, Retransmit, 1s}, {Step::Cancel, Retransmit}, {Step::Start, Retransmit, 3s}},
       std::nullopt, 3s},
      {"cancelled ones do not count",
       {{Step::Set, Idle, 7200s}, {Step::Set, FinWait2, 60s}, {Step::Set, Retransmit, 1s}, {Step::Cancel, Retransmit}},
       std::nullopt, 60s},
      {"an ignored one does not count", {{Step::Set, Idle, 7200s}, {Step::Set, KeepAlive, 28s}}, KeepAlive, 7200s},
      {"ignoring one that does not run", {{Step::Set, Idle, 7200s}}, KeepAlive, 7200s},
      {"ignoring the only one", {{Step::Set, KeepAlive, 28s}}, KeepAlive, std::nullopt},
      {"an earlier time than the rest", {{Step::Set, Idle, 10s}, {Step::Set, Retransmit, -1s}}, std::nullopt, -1s},
      {"all cancelled", {{Step::Set, Idle, 10s}, {Step::Set, TimeWait, 2s}, {Step::CancelAll, Idle}}, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpTimers timers;
    for (const Step& step : c.steps) {
      switch (step.action) {
        case Step::Set: timers.set(step.timer, T0 + step.at); break;
        case Step::Start: timers.start(step.timer, T0 + step.at); break;
        case Step::Cancel: timers.cancel(step.timer); break;
        case Step::CancelAll: timers.cancel_all(); break;
      }
    }
    std::optional<Instant> expected;
    if (c.next) expected = T0 + *c.next;
    EXPECT_EQ(timers.next_deadline(c.ignored), expected);
  }
}

TEST(TcpTimers, ATimerExpiresAtItsTimeUntilCancelled) {
  TcpTimers timers;
  EXPECT_FALSE(timers.running(TcpTimer::TimeWait));
  EXPECT_FALSE(timers.expired(TcpTimer::TimeWait, T0 + 100s));
  timers.set(TcpTimer::TimeWait, T0 + 2s);
  timers.set(TcpTimer::Idle, T0 + 1s);
  EXPECT_TRUE(timers.running(TcpTimer::TimeWait));
  struct Case {
    Duration now;
    bool expired;
  };
  for (const Case& c : {Case{0s, false}, Case{1999ms, false}, Case{2s, true}, Case{3s, true}}) {
    SCOPED_TRACE(c.now.count());
    EXPECT_EQ(timers.expired(TcpTimer::TimeWait, T0 + c.now), c.expired);
    EXPECT_FALSE(timers.expired(TcpTimer::Retransmit, T0 + c.now));  // never set
  }
  timers.cancel(TcpTimer::TimeWait);
  EXPECT_FALSE(timers.running(TcpTimer::TimeWait));
  EXPECT_FALSE(timers.expired(TcpTimer::TimeWait, T0 + 3s));
  EXPECT_TRUE(timers.expired(TcpTimer::Idle, T0 + 3s));  // the others run on
}

}  // namespace
}  // namespace zav::netstack
