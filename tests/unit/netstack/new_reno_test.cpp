// NewReno's window through slow start, congestion avoidance, fast retransmit and recovery, and
// retransmission time-outs, driven by tables of acknowledgement events.
#include <gtest/gtest.h>

#include <vector>

#include "netstack/new_reno.h"

namespace zav::netstack {
namespace {

constexpr std::size_t MSS = 1000;
// At 100000 bytes this is far above every window the table expects, the largest being 12000, so
// the cap plays no part in those cases.
constexpr std::size_t MAX_WINDOW = 100 * MSS;

// One call on NewReno. The kind picks the method and decides how bytes and seq are read; both
// time-out kinds go to on_timeout and differ only in its second argument.
struct Event {
  enum Kind { NewAck, DuplicateAck, Timeout, ProbeTimeout } kind;
  std::size_t bytes = 0;  // acked for NewAck, else the flight
  std::uint32_t seq = 0;  // the ack for NewAck, the highest sent for DuplicateAck
  // Compared with the return value of the two ack calls; time-outs return nothing that is checked,
  // so it stays false for them.
  bool resend = false;    // whether the event asks the sender to resend the first segment now
};

// Compared once, after a case's last event. A window in the middle of a sequence needs a case of
// its own that stops there.
struct State {
  std::size_t window, threshold;
  bool in_recovery;
};

Event new_ack(std::size_t acked, std::uint32_t ack, bool resend = false) {
  return {Event::NewAck, acked, ack, resend};
}
Event dup(std::size_t flight, std::uint32_t highest_sent, bool resend = false) {
  return {Event::DuplicateAck, flight, highest_sent, resend};
}
Event timeout(std::size_t flight) { return {Event::Timeout, flight}; }
Event probe_timeout(std::size_t flight) { return {Event::ProbeTimeout, flight}; }

constexpr std::size_t INITIAL = 10 * MSS;
// The threshold before any loss, matched exactly, so it must equal the value NewReno starts with.
// Windows below it grow by slow start.
constexpr std::size_t UNBOUNDED = std::size_t{1} << 30;

TEST(NewReno, EventsMoveTheWindow) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    State after;
  };
  // With 8000 bytes in flight, the third duplicate sets the threshold to 4000 and the window to
  // 4000 + 3000 = 7000; two more duplicates make it 9000. A partial ack of 2000 instead gives 7000
  // - 2000 + 1000 = 6000, while one of 50000 must stop at one segment rather than wrap the
  // unsigned window. After recovery, an ack adds 1000 * 1000 / 4000 = 250. In the wrap case, ack
  // 0xffffff00 is numerically larger than 0x100 but comes 512 bytes before it, so it is still
  // partial, and only ack 0x100 ends recovery.
  const Case cases[] = {
      {"initial window", {}, {INITIAL, UNBOUNDED, false}},
      {"slow start: a segment per ack",
       {new_ack(MSS, 1000), new_ack(MSS, 2000)},
       {INITIAL + 2 * MSS, UNBOUNDED, false}},
      {"slow start counts a segment at most", {new_ack(5 * MSS, 5000)}, {INITIAL + MSS, UNBOUNDED, false}},
      {"slow start counts small acks as they are", {new_ack(100, 100)}, {INITIAL + 100, UNBOUNDED, false}},
      {"two duplicates change nothing", {dup(8000, 8000), dup(8000, 8000)}, {INITIAL, UNBOUNDED, false}},
      {"third duplicate: fast retransmit",
       {dup(8000, 8000), dup(8000, 8000), dup(8000, 8000, true)},
       {4000 + 3 * MSS, 4000, true}},
      {"threshold at least two segments",
       {dup(1000, 1000), dup(1000, 1000), dup(1000, 1000, true)},
       {2 * MSS + 3 * MSS, 2 * MSS, true}},
      {"more duplicates inflate",
       {dup(8000, 8000), dup(8000, 8000), dup(8000, 8000, true), dup(8000, 8000), dup(8000, 8000)},
       {4000 + 5 * MSS, 4000, true}},
      {"partial ack deflates and resends",
       {dup(8000, 8000), dup(8000, 8000), dup(8000, 8000, true), new_ack(2000, 2000, true)},
       {7000 - 2000 + MSS, 4000, true}},
      {"partial ack larger than the window",
       {dup(8000, 108000), dup(8000, 108000), dup(8000, 108000, true), new_ack(50000, 50000, true)},
       {MSS, 4000, true}},
      {"full ack ends recovery at the threshold",
       {dup(8000, 8000), dup(8000, 8000), dup(8000, 8000, true), new_ack(8000, 8000)},
       {4000, 4000, false}},
      {"then congestion avoidance: a segment per window",
       {dup(8000, 8000), dup(8000, 8000), dup(8000, 8000, true), new_ack(8000, 8000), new_ack(MSS, 9000)},
       {4000 + MSS * MSS / 4000, 4000, false}},
      {"recovery again only after three more",
       {dup(8000, 8000), dup(8000, 8000), dup(8000, 8000, true), new_ack(8000, 8000), dup(2000, 10000),
        dup(2000, 10000), dup(2000, 10000, true)},
       {2000 + 3 * MSS, 2000, true}},
      {"a new ack resets the duplicate count",
       {dup(8000, 8000), dup(8000, 8000), new_ack(MSS, 1000), dup(7000, 8000)},
       {INITIAL + MSS, UNBOUNDED, false}},
      {"time-out: one segment, half the flight",
       {timeout(20000)},
       {MSS, 10000, false}},
      {"time-out ends recovery",
       {dup(8000, 8000), dup(8000, 8000), dup(8000, 8000, true), timeout(8000)},
       {MSS, 4000, false}},
      {"unanswered window probe keeps the window", {probe_timeout(1)}, {INITIAL, UNBOUNDED, false}},
      {"recovery end across the sequence wrap",
       {dup(8000, 0x00000100), dup(8000, 0x00000100), dup(8000, 0x00000100, true), new_ack(7000, 0xffffff00, true),
        new_ack(1000, 0x00000100)},
       {4000, 4000, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, so no duplicate count or threshold carries over.
    NewReno reno(MSS, MAX_WINDOW);
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const Event& e = c.events[i];
      // Nested inside the case name, so a failed expectation reports both the case and the index
      // of the event.
      SCOPED_TRACE(i);
      switch (e.kind) {
        case Event::NewAck: EXPECT_EQ(reno.on_new_ack(e.bytes, e.seq), e.resend); break;
        case Event::DuplicateAck: EXPECT_EQ(reno.on_duplicate_ack(e.bytes, e.seq), e.resend); break;
        case Event::Timeout: reno.on_timeout(e.bytes, true); break;
        // With false, neither window nor threshold may move; with true, a flight of 20000 leaves a
        // threshold of 10000 and a window of one segment.
        case Event::ProbeTimeout: reno.on_timeout(e.bytes, false); break;
      }
    }
    EXPECT_EQ(reno.window(), c.after.window);
    EXPECT_EQ(reno.threshold(), c.after.threshold);
    EXPECT_EQ(reno.in_recovery(), c.after.in_recovery);
  }
}

TEST(NewReno, TheWindowStopsAtItsCap) {
  NewReno reno(MSS, 15 * MSS);
  // Slow start climbs from 10 segments to 15 in the first five acks; the other fifteen must leave
  // the window there.
  for (std::uint32_t i = 1; i <= 20; ++i) reno.on_new_ack(MSS, i * 1000);
  EXPECT_EQ(reno.window(), 15 * MSS);
}

}  // namespace
}  // namespace zav::netstack
