// The retransmission time-out estimate: samples, Karn's rule and the back-off, on a fake clock.
#include <gtest/gtest.h>

#include <vector>

#include "netstack/rtt_estimator.h"

namespace zav::netstack {
namespace {

using namespace std::chrono_literals;

const Instant START{std::chrono::hours(1)};

// Times one segment that ends at `end_seq` and acknowledges it `round_trip` later (each call a second after the last).
void sample(RttEstimator& rtt, Duration round_trip, std::uint32_t end_seq = 1000) {
  static Instant now = START;
  rtt.start_timing(end_seq, now);
  now += round_trip;
  rtt.on_ack(end_seq, now);
  now += 1s;
}

TEST(RttEstimator, SamplesGiveTheSmoothedTimeAndTheTimeOut) {
  struct Case {
    const char* name;
    std::vector<Duration> samples;
    Duration srtt, rttvar, rto;
    Duration min_rto = 200ms;
  };
  const Case cases[] = {
      {"first sample", {100ms}, 100ms, 50ms, 300ms},
      {"second sample moves an eighth and a quarter", {100ms, 200ms}, 112500us, 62500us, 362500us},
      {"steady samples shrink the variation", {100ms, 100ms, 100ms}, 100ms, 28125us, 212500us},
      {"below the minimum", {10ms}, 10ms, 5ms, 200ms},
      {"above the maximum", {100s}, 100s, 50s, 60s},
      {"zero round trip: the clock's granularity", {0ms}, 0ms, 0ms, 1ms, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RttEstimator rtt(1s, c.min_rto, 60s);
    EXPECT_FALSE(rtt.has_sample());
    EXPECT_EQ(rtt.rto(), 1s);
    for (Duration s : c.samples) sample(rtt, s);
    EXPECT_TRUE(rtt.has_sample());
    EXPECT_EQ(rtt.smoothed(), c.srtt);
    EXPECT_EQ(rtt.variation(), c.rttvar);
    EXPECT_EQ(rtt.rto(), c.rto);
  }
}

TEST(RttEstimator, OnlyAnAckCoveringTheTimedSegmentGivesASample) {
  struct Case {
    const char* name;
    std::uint32_t end_seq;
    std::vector<std::uint32_t> acks;  // 100 ms apart, after timing starts
    bool cancel_first = false;
    Duration srtt{};                  // zero: no sample
  };
  const Case cases[] = {
      {"covered", 5000, {5000}, false, 100ms},
      {"covered by a later ack", 5000, {6000}, false, 100ms},
      {"partial acks first", 5000, {4000, 4999, 5000}, false, 300ms},
      {"older acks only", 5000, {4000, 1}, false, 0ms},
      {"across the wrap", 10, {0xfffffff0, 20}, false, 200ms},
      {"retransmitted (Karn)", 5000, {5000}, true, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RttEstimator rtt(1s, 1ms, 60s);
    Instant now = START;
    rtt.start_timing(c.end_seq, now);
    if (c.cancel_first) rtt.cancel_timing();
    for (std::uint32_t ack : c.acks) rtt.on_ack(ack, now += 100ms);
    EXPECT_EQ(rtt.has_sample(), c.srtt != 0ms);
    EXPECT_EQ(rtt.smoothed(), c.srtt);
  }
}

TEST(RttEstimator, OneSegmentIsTimedAtATime) {
  RttEstimator rtt(1s, 1ms, 60s);
  rtt.start_timing(100, START);
  rtt.start_timing(200, START + 50ms);  // ignored: the first is still timed
  rtt.on_ack(100, START + 80ms);
  EXPECT_EQ(rtt.smoothed(), 80ms);
  rtt.on_ack(200, START + 90ms);  // nothing timed any more
  EXPECT_EQ(rtt.smoothed(), 80ms);
}

TEST(RttEstimator, BackOffDoublesUpToTheMaximumAndEndsAtTheEstimate) {
  RttEstimator rtt(1s, 200ms, 10s);
  const Duration expected[] = {2s, 4s, 8s, 10s, 10s};
  for (Duration rto : expected) {
    rtt.back_off();
    EXPECT_EQ(rtt.rto(), rto);
  }
  rtt.end_back_off();  // without an estimate it stays
  EXPECT_EQ(rtt.rto(), 10s);

  sample(rtt, 100ms);
  rtt.back_off();
  rtt.back_off();
  EXPECT_EQ(rtt.rto(), 1200ms);
  rtt.end_back_off();  // a sample equal to the smoothed time: the variation shrinks by a quarter
  EXPECT_EQ(rtt.smoothed(), 100ms);
  EXPECT_EQ(rtt.variation(), 37500us);
  EXPECT_EQ(rtt.rto(), 250ms);
}

}  // namespace
}  // namespace zav::netstack
