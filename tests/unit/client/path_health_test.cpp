/*
 * Feeds the stall detector hand-made statistics and time points, so no test really waits. The
 * first tick gives no verdict and sets the baseline; later ticks are judged against the last
 * progress seen. A tick returns nothing while the path may go on, and a reason text once the limit
 * has run out or the session has ended.
 */
#include "client/path_health.h"

#include <gtest/gtest.h>

namespace zav::client {
namespace {

using namespace std::chrono_literals;
using TimePoint = PathHealth::TimePoint;

PathStatistics figures(std::uint64_t rtt_samples, std::uint64_t received, bool ended = false) {
  PathStatistics s;
  s.rtt_samples = rtt_samples;
  s.payload_bytes_received = received;
  s.ended = ended;
  return s;
}

TEST(PathHealth, StallsOnlyAfterTheWholeThresholdWithoutProgress) {
  const TimePoint start{};
  PathHealth health(35s);
  EXPECT_EQ(health.on_tick(start, figures(0, 0)), std::nullopt);
  EXPECT_EQ(health.on_tick(start + 30s, figures(0, 0)), std::nullopt);
  // A PONG of any kind or received payload is progress and restarts the wait.
  PathStatistics empty_pong = figures(0, 0);
  empty_pong.empty_pongs = 1;
  EXPECT_EQ(health.on_tick(start + 34s, empty_pong), std::nullopt);
  // Progress at 34 s moves the deadline to 69 s: at 68 s the silence is 34 s, at 69 s it is the
  // full 35 s.
  EXPECT_EQ(health.on_tick(start + 68s, empty_pong), std::nullopt);
  EXPECT_EQ(health.on_tick(start + 69s, empty_pong), "no PONG or data for 35 s");

  PathHealth by_data(35s);
  EXPECT_EQ(by_data.on_tick(start, figures(3, 100)), std::nullopt);
  EXPECT_EQ(by_data.on_tick(start + 20s, figures(3, 101)), std::nullopt);
  EXPECT_EQ(by_data.on_tick(start + 54s, figures(3, 101)), std::nullopt);
  EXPECT_EQ(by_data.on_tick(start + 55s, figures(3, 101)), "no PONG or data for 35 s");
}

TEST(PathHealth, SaturatedCountersStillCountAsOneValue) {
  PathStatistics s = figures(UINT64_MAX, 0);
  // In plain 64-bit arithmetic the maximum plus 5 would wrap to 4; unchanged counters must still
  // read as no progress.
  s.unmatched_pongs = 5;
  PathHealth health(1s);
  EXPECT_EQ(health.on_tick(TimePoint{}, s), std::nullopt);
  EXPECT_EQ(health.on_tick(TimePoint{} + 1s, s), "no PONG or data for 1 s");
}

TEST(PathHealth, AnEndedSessionIsSeenFromTheSecondCheckOn) {
  PathHealth health(35s);
  EXPECT_EQ(health.on_tick(TimePoint{}, figures(0, 0, true)), std::nullopt);
  EXPECT_EQ(health.on_tick(TimePoint{} + 5s, figures(0, 0, true)), "path closed by transport");
}

TEST(PathHealth, TheMessageStatesTheLimitInForce) {
  EXPECT_EQ(format_limit(35s), "35 s");
  EXPECT_EQ(format_limit(60ms), "60 ms");
  EXPECT_EQ(format_limit(1500ms), "1500 ms");
}

}  // namespace
}  // namespace zav::client
