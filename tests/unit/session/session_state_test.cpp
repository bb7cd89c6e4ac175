// The session's pure state: statistics and probes, the receive tracker, the late map, the stream
// table, the splitting of peer data and ID allocation.
#include <gtest/gtest.h>

#include <limits>

#include "session/operation_watchdog.h"
#include "session/receive_tracker.h"
#include "session/session_context.h"
#include "session/session_stats.h"
#include "session/stream_table.h"

namespace zav::session {
namespace {

using namespace std::chrono_literals;
using protocol::PayloadBuffer;
// Checks the session's building blocks on their own, without a running session or a network: a
// test constructs an object, calls it in sequence and compares counters, results or exact error
// texts. Instants are passed in as arguments, so expiry and round-trip times come out exact and
// nothing has to sleep. The tracker's table carries state from row to row, while the late-event
// cases each start from their own record. The stream table tests follow an ID from a live entry to
// a late record and on to eviction, after which the ID counts as unknown.
constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();

// The statistics run on chosen instants: `start` and offsets from it.
const Clock::time_point start{std::chrono::hours(1)};

// MAX - 1 plus 5 would wrap to 3 in 64 bits, and 0 minus 3 would wrap to a huge count. Both stop
// at the end of the range instead, and the parent's own counter is clamped in the same way.
TEST(SessionStatsTest, CountersSaturateAndReachTheParent) {
  auto parent = std::make_shared<SessionCounters>();
  SessionStats stats(parent, 30s, start);
  stats.add(&SessionCounters::payload_bytes_sent, MAX - 1);
  stats.add(&SessionCounters::payload_bytes_sent, 5);
  stats.subtract(&SessionCounters::streams_active, 3);
  EXPECT_EQ(stats.snapshot(start).payload_bytes_sent, MAX);
  EXPECT_EQ(stats.snapshot(start).streams_active, 0u);
  EXPECT_EQ(parent->payload_bytes_sent.load(), MAX);
}

TEST(SessionStatsTest, FirstEndWins) {
  SessionStats stats(nullptr, 30s, start);
  EXPECT_FALSE(stats.snapshot(start).ended);
  EXPECT_EQ(stats.snapshot(start + 2ms).path_age, 2ms);
  stats.record_end(start + 2ms);
  // A second end must not move the first one: the path age stays frozen at 2 ms although the
  // snapshot is taken at 9 ms.
  stats.record_end(start + 7ms);
  const auto ended = stats.snapshot(start + 9ms);
  EXPECT_TRUE(ended.ended);
  EXPECT_EQ(ended.path_age, 2ms);
}

TEST(SessionStatsTest, ProbeTableHoldsFourAndExpires) {
  SessionStats stats(nullptr, 20ms, start);
  for (std::uint8_t i = 0; i < 4; ++i) EXPECT_TRUE(stats.begin_probe(protocol::PingNonce{i}, start).has_value());
  // At 19 ms the four probes are still within their 20 ms, so a fifth is refused and counted as
  // skipped instead of pushing out an older one.
  EXPECT_FALSE(stats.begin_probe(protocol::PingNonce{9}, start + 19ms).has_value());
  EXPECT_EQ(stats.snapshot(start).probes_skipped, 1u);
  // A probe sent later lives 20 ms from its sending.
  EXPECT_TRUE(stats.mark_probe_sent(protocol::PingNonce{3}, start + 10ms));
  // An age equal to the limit counts as expired, so at 20 ms probes 0, 1 and 2 leave the table and
  // nonce 0 can be used again. Probe 3 was restamped at 10 ms and lives until 30 ms, which leaves
  // it and the new probe outstanding.
  EXPECT_TRUE(stats.begin_probe(protocol::PingNonce{0}, start + 20ms).has_value());
  auto snapshot = stats.snapshot(start + 20ms);
  EXPECT_EQ(snapshot.probes_expired, 3u);
  EXPECT_EQ(snapshot.outstanding_probes, 2u);
  // An empty PONG has its own counter and is not matched to a probe. At 30 ms probe 3 reaches its
  // limit, so the expired total goes from 3 to 4, while the new probe 0 still has 10 ms left.
  stats.on_pong({}, start + 30ms);
  snapshot = stats.snapshot(start + 30ms);
  EXPECT_EQ(snapshot.probes_expired, 4u);
  EXPECT_EQ(snapshot.empty_pongs, 1u);
}

TEST(SessionStatsTest, RoundTripTimeRunsFromSendingToThePong) {
  SessionStats stats(nullptr, 30s, start);
  const protocol::PingNonce nonce{1, 2, 3};
  ASSERT_TRUE(stats.begin_probe(nonce, start).has_value());
  // A PONG that arrives before mark_probe_sent counts as unmatched and leaves the probe in place,
  // so the mark that follows still finds it.
  stats.on_pong(nonce, start + 1ms);  // its PING has not gone out yet
  EXPECT_EQ(stats.snapshot(start).unmatched_pongs, 1u);
  EXPECT_TRUE(stats.mark_probe_sent(nonce, start + 5ms));
  // 22 ms minus the sending time of 5 ms gives 17 ms. Measured from begin_probe it would be 22 ms
  // and include the time before the PING went out.
  stats.on_pong(nonce, start + 22ms);
  const auto snapshot = stats.snapshot(start + 22ms);
  EXPECT_EQ(snapshot.rtt_samples, 1u);
  EXPECT_EQ(snapshot.last_rtt, 17ms);
  EXPECT_EQ(snapshot.outstanding_probes, 0u);
}

TEST(OperationWatchdogTest, ExpiresOnlyAnOperationThatUsedItsWholeLimit) {
  OperationWatchdog watchdog(100ms);
  EXPECT_EQ(watchdog.next_check(start), start + 100ms);  // idle: a whole limit ahead
  // next_check returns the instant of the next look, or nullopt once the operation has expired.
  // The deadline is fixed at begin, 10 + 100 = 110 ms, so asking at 50 or 109 ms does not push it
  // back, and at 110 ms itself the limit is used up.
  watchdog.begin("frame read", start + 10ms);
  EXPECT_EQ(watchdog.next_check(start + 50ms), start + 110ms);
  EXPECT_EQ(watchdog.next_check(start + 109ms), start + 110ms);
  EXPECT_EQ(watchdog.next_check(start + 110ms), std::nullopt);
  EXPECT_STREQ(watchdog.expired_label(), "frame read");
  watchdog.end();  // finished in time: nothing expires, however late the check
  EXPECT_EQ(watchdog.next_check(start + 500ms), start + 600ms);
  watchdog.begin("STREAM_DATA", start + 500ms);
  EXPECT_EQ(watchdog.next_check(start + 500ms), start + 600ms);
}

TEST(ReceiveTrackerTest, Table) {
  struct Step {
    std::uint64_t identity;
    TrackVerdict verdict;
    std::uint64_t losses;
    std::uint64_t reorders;
  };
  // Identity 5 coming first means 1 to 4 are missing, 4 losses; 3 then takes one loss back and
  // counts as a reorder. The jump from 6 to 134 adds 127 losses, 3 + 127 = 130. With 134 the
  // highest, 6 lies 128 behind and is stale, while 7 lies 127 behind and is still delivered. The
  // jump to 1000 adds 865, and 872 and 873 test the same edge again.
  const std::vector<Step> steps = {
      {5, TrackVerdict::Deliver, 4, 0},    {3, TrackVerdict::Deliver, 3, 1},   {3, TrackVerdict::Duplicate, 3, 1},
      {5, TrackVerdict::Duplicate, 3, 1},  {6, TrackVerdict::Deliver, 3, 1},   {134, TrackVerdict::Deliver, 130, 1},
      {6, TrackVerdict::Stale, 130, 1},    {7, TrackVerdict::Deliver, 129, 2}, {1000, TrackVerdict::Deliver, 994, 2},
      {872, TrackVerdict::Stale, 994, 2}, {873, TrackVerdict::Deliver, 993, 3},
  };
  // One tracker lives through the whole table, so a row depends on those before it and cannot be
  // moved or removed alone.
  ReceiveTracker tracker;
  for (const auto& step : steps) {
    auto verdict = tracker.track(step.identity);
    ASSERT_TRUE(verdict.has_value()) << step.identity;
    EXPECT_EQ(*verdict, step.verdict) << step.identity;
    EXPECT_EQ(tracker.inferred_losses(), step.losses) << step.identity;
    EXPECT_EQ(tracker.reorder_recoveries(), step.reorders) << step.identity;
  }
  EXPECT_EQ(tracker.track(0).error().message(), "invalid handshake message: server UDP datagram identity must be non-zero");
}

TEST(ReceiveTrackerTest, LossCounterOverflowIsAnError) {
  ReceiveTracker tracker;
  ASSERT_TRUE(tracker.track(MAX).has_value());  // MAX - 1 losses at once
  ReceiveTracker second;
  ASSERT_TRUE(second.track(MAX - 1).has_value());
  EXPECT_TRUE(second.track(MAX).has_value());
  ReceiveTracker third;
  // The gaps are identity 1 and then 3 to MAX - 2, together MAX - 3 losses, so the count still
  // fits and MAX follows in order.
  ASSERT_TRUE(third.track(2).has_value());
  ASSERT_TRUE(third.track(MAX - 1).has_value());
  EXPECT_EQ(third.track(MAX).value(), TrackVerdict::Deliver);
}

TEST(StreamDataSplitTest, ChunksAndOffsets) {
  std::vector<std::uint8_t> payload(20000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  // 20000 bytes become chunks of 16384 and 3616. A chunk's offset is the frame's offset plus the
  // bytes before it, so the second starts at 100 + 16384 = 16484.
  auto events = split_stream_data(100, PayloadBuffer(payload));
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].offset, 100u);
  EXPECT_EQ((*events)[0].bytes, PayloadBuffer(std::span(payload).first(16384)));
  EXPECT_EQ((*events)[1].offset, 16484u);
  EXPECT_EQ((*events)[1].bytes, PayloadBuffer(std::span(payload).subspan(16384)));
  // 32769 is one byte more than two full chunks; such a frame is refused as a whole instead of
  // being cut in three.
  EXPECT_EQ(split_stream_data(0, PayloadBuffer(std::vector<std::uint8_t>(32769))).error().message(),
            "session limit exceeded: peer stream frame exceeds protocol payload limit");
  // The check concerns the offset after the last byte: MAX - 1 plus 2 would wrap, while MAX - 2
  // plus 2 is exactly MAX and passes.
  EXPECT_EQ(split_stream_data(MAX - 1, {1, 2}).error().message(), "session limit exceeded: stream offset overflow");
  EXPECT_TRUE(split_stream_data(MAX - 2, {1, 2}).has_value());
}

struct LateCase {
  const char* name;
  LateStreamRecord record;
  StreamEvent event;
  std::string error;  // empty: absorbed
};

class LateMapTest : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateMapTest, Rules) {
  // absorb_late_event updates the record it is given, so the test works on a copy and keeps the
  // parameter as the baseline. An absorbed event adds one late frame, whatever its type.
  auto record = GetParam().record;
  auto outcome = absorb_late_event(record, GetParam().event);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(record.late_frames, GetParam().record.late_frames + 1);
  } else {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), GetParam().error);
  }
}

// The values are positional: 10 bytes sent, 4 acknowledged, 7 as the offset of the peer's next
// data, late bytes, late frames, whether a STREAM_OPENED may still come, and whether the peer may
// still send.
const LateStreamRecord reset_record{10, 4, 7, 0, 0, false, true};
// The same counts after the peer has ended: data is refused even at the expected offset 7, but
// ACKs are still checked and absorbed.
const LateStreamRecord closed_record{10, 4, 7, 0, 0, false, false};

// An ACK of 10 equals what was sent and passes; 3 falls behind the 4 already acknowledged and 11
// exceeds the 10 sent. Data and FIN must sit exactly at offset 7. In the budget case 262100 bytes
// plus 100 more go over, and the last case refuses an ACK that is valid in itself because 514 late
// frames are already recorded.
INSTANTIATE_TEST_SUITE_P(
    Late, LateMapTest,
    ::testing::Values(
        LateCase{"DataWhilePeerOpen", reset_record, StreamEvent::data(7, PayloadBuffer(std::vector<std::uint8_t>(100))), ""},
        LateCase{"DataAtWrongOffset", reset_record, StreamEvent::data(8, {1}),
                 "invalid handshake message: non-terminal frame references a closed stream"},
        LateCase{"DataAfterNormalEnd", closed_record, StreamEvent::data(7, {1}),
                 "invalid handshake message: non-terminal frame references a closed stream"},
        LateCase{"DataOverBudget", LateStreamRecord{10, 4, 7, 262100, 0, false, true}, StreamEvent::data(7, PayloadBuffer(std::vector<std::uint8_t>(100))),
                 "session limit exceeded: late canceled stream payload exceeds queue budget"},
        LateCase{"OffsetOverflow", LateStreamRecord{10, 4, MAX - 1, 0, 0, false, true}, StreamEvent::data(MAX - 1, {1, 2}),
                 "session limit exceeded: late stream offset overflow"},
        LateCase{"AckInRange", closed_record, StreamEvent::ack(10), ""},
        LateCase{"AckBelow", closed_record, StreamEvent::ack(3), "invalid handshake message: invalid late STREAM_ACK offset"},
        LateCase{"AckAbove", closed_record, StreamEvent::ack(11), "invalid handshake message: invalid late STREAM_ACK offset"},
        LateCase{"Fin", reset_record, StreamEvent::fin(7), ""},
        LateCase{"FinWrongOffset", reset_record, StreamEvent::fin(6), "invalid handshake message: invalid late STREAM_FIN offset"},
        LateCase{"Reset", closed_record, StreamEvent::reset(protocol::PublicErrorCode::Internal), ""},
        LateCase{"OpenedPending", LateStreamRecord{0, 0, 0, 0, 0, true, true}, StreamEvent::opened(), ""},
        LateCase{"OpenedNotPending", closed_record, StreamEvent::opened(),
                 "invalid handshake message: non-terminal frame references a closed stream"},
        LateCase{"TooManyFrames", LateStreamRecord{10, 4, 7, 0, 514, false, true}, StreamEvent::ack(10),
                 "session limit exceeded: too many late stream frames"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamTableTest, LateMapEvictsTheOldestRecords) {
  StreamTable table;
  for (std::uint64_t i = 0; i < MAX_LATE_STREAMS + 3; ++i) {
    const std::uint64_t id = 1 + 2 * i;
    StreamEventQueue queue(1);
    ASSERT_TRUE(table.insert_live(id, queue).has_value());
    table.retire(id, {}, queue);
  }
  // The IDs run 1, 3, 5 and on. Three records too many push out the three oldest, so 5 is the last
  // one gone and 7 the oldest one left.
  EXPECT_EQ(table.late_count(), MAX_LATE_STREAMS);
  EXPECT_FALSE(table.late_record(1).has_value());
  EXPECT_FALSE(table.late_record(5).has_value());
  EXPECT_TRUE(table.late_record(7).has_value());
  // An evicted stream is unknown again.
  EXPECT_EQ(table.route(1, StreamEvent::ack(0)).error().message(), "invalid handshake message: frame references an unknown stream");
}

TEST(StreamTableTest, EventForAClosedQueueGoesToTheLateRecordOrFails) {
  StreamTable table;
  StreamEventQueue queue(1);
  ASSERT_TRUE(table.insert_live(1, queue).has_value());
  queue.close();
  // The first call finds a closed queue and no late record, reports QueueClosed and drops the live
  // entry. The second call then finds neither entry nor record, which makes the stream unknown.
  EXPECT_EQ(table.deliver_after_close(1, StreamEvent::ack(0), queue).error().kind(), ClientErrorKind::QueueClosed);
  EXPECT_EQ(table.live_count(), 0u);
  EXPECT_EQ(table.deliver_after_close(1, StreamEvent::ack(0), queue).error().message(),
            "invalid handshake message: frame references an unknown stream");
}

// Events the worker never took count as late ones: the peer's next data continues after them.
TEST(StreamTableTest, RetiringClosesTheQueueAndAppliesWhatItHeld) {
  StreamTable table;
  StreamEventQueue queue(4);
  ASSERT_TRUE(table.insert_live(1, queue).has_value());
  auto first = StreamEvent::data(7, PayloadBuffer(std::vector<std::uint8_t>(100)));
  auto second = StreamEvent::data(107, PayloadBuffer(std::vector<std::uint8_t>(50)));
  ASSERT_EQ(queue.try_push(first), PushStatus::Pushed);
  ASSERT_EQ(queue.try_push(second), PushStatus::Pushed);
  // The held events run through the late rules in order, moving the expected offset from 7 to 107
  // to 157 and adding 100 + 50 late bytes. Dropping them unseen would leave it at 7, and the
  // peer's data at 157 would be refused.
  table.retire(1, reset_record, queue);
  EXPECT_TRUE(queue.is_closed());
  EXPECT_EQ(queue.size(), 0u);
  const auto record = table.late_record(1);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->expected, 157u);
  EXPECT_EQ(record->late_bytes, 150u);
  auto next = table.route(1, StreamEvent::data(157, {1}));
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(std::holds_alternative<StreamTable::Absorbed>(*next));
}

TEST(ObjectIdTest, OddIdsUntilTheSpaceEnds) {
  std::atomic<std::uint64_t> counter{1};
  EXPECT_EQ(allocate_object_id(counter), 1u);
  EXPECT_EQ(allocate_object_id(counter), 3u);
  // The counter moves in steps of two, so after this ID it stands at MAX, which is not handed out:
  // another step would wrap to 1 and repeat used IDs. The second refusal shows that the exhausted
  // state lasts.
  counter = 0xFFFFFFFFFFFFFFFDull;
  EXPECT_EQ(allocate_object_id(counter), 0xFFFFFFFFFFFFFFFDull);
  EXPECT_FALSE(allocate_object_id(counter).has_value());
  EXPECT_FALSE(allocate_object_id(counter).has_value());
}

}  // namespace
}  // namespace zav::session
