// The TCP stack against a scripted peer on a fake clock: every segment the stack emits is parsed
// back and checked.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <set>

#include "common/byte_order.h"
#include "netstack/stack.h"

namespace zav::netstack {
namespace {

using namespace std::chrono_literals;
using namespace tcp_flags;

struct Seen {
  TcpHeader header;
  std::vector<std::uint8_t> payload;
  VirtioHeader virtio;  // with device offload
  bool has(std::uint8_t flag) const { return header.has(flag); }
};

std::vector<std::uint8_t> pattern(std::size_t size, std::size_t start = 0) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((start + i) * 7 + 3);
  return bytes;
}

// The application peer: crafts segments and parses the stack's answers.
class TcpPeer : public ::testing::Test {
 protected:
  static StackSettings default_settings() {
    StackSettings s;
    s.tcp.time_wait = 2s;
    s.seed = 42;
    return s;
  }

  void make_stack(const StackSettings& settings) {
    stack_ = std::make_unique<Stack>(settings);
    offload_ = settings.device_offload;
  }

  void SetUp() override { make_stack(default_settings()); }

  // The client's header for a segment; SYNs carry the MSS and window scale options.
  TcpHeader client_header(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::uint16_t window) const {
    TcpHeader h;
    h.source_port = client_.port;
    h.destination_port = server_.port;
    h.seq = seq;
    h.ack = ack;
    h.flags = flags;
    h.window = window;
    if (flags & SYN) {
      h.mss = syn_mss_;
      h.window_scale = syn_wscale_;
    }
    return h;
  }

  // Moves both endpoints to IPv6 addresses; the client's SYN then offers a 1440-byte MSS.
  void use_ipv6_endpoints() {
    std::uint8_t app[16] = {0xfd, 0x77};
    app[15] = 2;
    std::uint8_t remote[16] = {0x20, 0x01, 0x0d, 0xb8};
    remote[15] = 1;
    client_ = {IpAddress::v6_from(app), 40000};
    server_ = {IpAddress::v6_from(remote), 443};
    syn_mss_ = 1440;
  }

  void send(std::uint8_t flags, std::span<const std::uint8_t> payload = {}, std::optional<std::uint32_t> seq = {},
            std::optional<std::uint16_t> window = {}, std::optional<std::uint32_t> ack = {}) {
    TcpHeader h = client_header(flags, seq.value_or(client_seq_), ack.value_or(server_next_),
                                window.value_or(client_window_));
    Packet packet;
    // With offload the peer is a local kernel: partial checksums, super-segments cut at its MSS.
    std::optional<DeviceOffload> offload;
    if (offload_) offload = DeviceOffload{1448};
    build_tcp_packet(packet, client_, server_, h, payload, {}, offload);
    stack_->receive(packet, now_, out_);
    if (!seq) client_seq_ += static_cast<std::uint32_t>(payload.size()) + ((flags & (SYN | FIN)) ? 1 : 0);
  }

  // Polls the stack and returns everything it sent since the last call.
  std::vector<Seen> collect() {
    stack_->poll(now_, out_);
    std::vector<Seen> seen;
    for (Packet& frame : out_) {
      std::span<std::uint8_t> packet = frame;
      VirtioHeader virtio;
      if (offload_) {
        virtio = read_virtio_header(frame.data());
        packet = packet.subspan(VIRTIO_HEADER_SIZE);
        complete_checksum(virtio, packet);
      }
      auto ip = parse_ip_packet(packet);
      EXPECT_TRUE(ip);
      auto segment = parse_tcp_segment(*ip);
      EXPECT_TRUE(segment);
      EXPECT_EQ(ip->source, server_.address);
      EXPECT_EQ(ip->destination, client_.address);
      seen.push_back({segment->header, {segment->payload.begin(), segment->payload.end()}, virtio});
    }
    out_.clear();
    return seen;
  }

  void advance(Duration d) { now_ += d; }

  // What the device does with a partial checksum: sums from checksum_start to the end (the field
  // holds the pseudo-header sum) and stores the result at checksum_start + checksum_offset.
  static void complete_checksum(const VirtioHeader& virtio, std::span<std::uint8_t> packet) {
    EXPECT_TRUE(virtio.flags & virtio::NEEDS_CHECKSUM);
    ASSERT_LE(virtio.checksum_start + virtio.checksum_offset + 2u, packet.size());
    ChecksumAccumulator acc;
    acc.add(packet.subspan(virtio.checksum_start));
    store_be16(packet.data() + virtio.checksum_start + virtio.checksum_offset, acc.finish());
  }

  TcpConnection& connection() {
    TcpConnection* c = stack_->find(server_, client_);
    EXPECT_NE(c, nullptr);
    stack_->touch(c->id());  // the caller is about to act on it
    return *c;
  }

  // SYN, SYN-ACK, ACK.
  Seen handshake() {
    send(SYN);
    auto seen = collect();
    EXPECT_EQ(seen.size(), 1u);
    Seen syn_ack = seen.at(0);
    server_next_ = syn_ack.header.seq + 1;
    send(ACK);
    EXPECT_EQ(connection().state(), TcpState::Established);
    // The ACK asks for no answer; only a receive window larger than the SYN-ACK's unscaled field
    // could show is announced at once.
    auto answers = collect();
    EXPECT_LE(answers.size(), 1u);
    for (const Seen& update : answers) {
      EXPECT_EQ(update.header.flags, ACK);
      EXPECT_TRUE(update.payload.empty());
      EXPECT_EQ(update.header.ack, client_seq_);
      EXPECT_GT(std::uint32_t{update.header.window} << connection().receive_window_shift(), syn_ack.header.window);
    }
    return syn_ack;
  }

  // An established connection whose peer closed its window, with `bytes` to send: what the
  // stack sends is its first zero-window probe.
  std::vector<Seen> probe_a_closed_window(std::size_t bytes) {
    handshake();
    client_window_ = 0;
    send(ACK);
    connection().send(pattern(bytes));
    return collect();
  }

  // Aborts the connection and returns the sequence numbers of the resets it sent.
  std::set<std::uint32_t> own_reset_points() {
    std::vector<Packet> out;
    connection().abort(out);
    std::set<std::uint32_t> points;
    for (const Packet& packet : out) {
      auto ip = parse_ip_packet(packet);
      EXPECT_TRUE(ip);
      if (!ip) continue;
      auto reset = parse_tcp_segment(*ip);
      EXPECT_TRUE(reset && reset->header.has(RST));
      if (reset) points.insert(reset->header.seq);
    }
    return points;
  }

  // Acknowledges everything the stack sent so far.
  void ack_all(const std::vector<Seen>& seen) {
    for (const Seen& s : seen) {
      std::uint32_t end = s.header.seq + static_cast<std::uint32_t>(s.payload.size()) + (s.has(FIN) ? 1 : 0);
      if (static_cast<std::int32_t>(end - server_next_) > 0) server_next_ = end;
    }
    send(ACK);
  }

  std::vector<std::uint8_t> read_all() {
    RingBuffer& buffer = connection().receive_buffer();
    std::vector<std::uint8_t> bytes(buffer.size());
    buffer.read(bytes);
    return bytes;
  }

  std::unique_ptr<Stack> stack_;
  Instant now_{std::chrono::hours(1000)};
  std::vector<Packet> out_;
  SocketAddress client_{IpAddress::v4(10, 77, 77, 2), 40000};
  SocketAddress server_{IpAddress::v4(93, 184, 216, 34), 443};
  std::uint32_t client_seq_ = 0xfffff000u;  // wraps during the tests
  std::uint32_t server_next_ = 0;
  std::uint16_t client_window_ = 65535;
  std::optional<std::uint16_t> syn_mss_ = 1460;
  std::optional<std::uint8_t> syn_wscale_ = 7;
  bool offload_ = false;
};

TEST_F(TcpPeer, HandshakeAnnouncesMssFromMtuAndWindowScale) {
  Seen syn_ack = handshake();
  EXPECT_TRUE(syn_ack.has(SYN) && syn_ack.has(ACK));
  EXPECT_EQ(syn_ack.header.ack, 0xfffff001u);
  EXPECT_EQ(syn_ack.header.mss, 1280 - 40);
  EXPECT_EQ(syn_ack.header.window_scale, 1);  // 65536 does not fit 16 bits
  EXPECT_EQ(syn_ack.header.window, 65535);
  EXPECT_TRUE(connection().was_established());
  EXPECT_EQ(connection().send_mss(), 1240u);
}

TEST_F(TcpPeer, Ipv6ConnectionsWork) {
  use_ipv6_endpoints();
  EXPECT_EQ(handshake().header.mss, 1280 - 60);
  send(ACK, pattern(100));
  auto ack = collect();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].header.ack, client_seq_);
  EXPECT_EQ(read_all(), pattern(100));
}

TEST_F(TcpPeer, WindowScaleFollowsBufferAndPeerOffer) {
  StackSettings settings = default_settings();
  settings.tcp.buffer_size = 1 << 20;
  make_stack(settings);
  EXPECT_EQ(handshake().header.window_scale, 5);

  make_stack(default_settings());
  syn_wscale_.reset();
  syn_mss_.reset();
  client_.port++;
  Seen syn_ack = handshake();
  EXPECT_FALSE(syn_ack.header.window_scale);
  EXPECT_EQ(connection().send_mss(), 536u);  // the default without an MSS option
}

TEST_F(TcpPeer, SegmentsWithoutOpeningSynCreateNothing) {
  server_next_ = 12345;
  send(SYN | ACK);
  send(ACK, pattern(10));
  EXPECT_EQ(stack_->connection_count(), 0u);
  auto seen = collect();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].has(RST));
  EXPECT_EQ(seen[0].header.seq, 12345u);
  send(RST);
  EXPECT_TRUE(collect().empty());
  EXPECT_EQ(stack_->counters().resets_sent, 2u);
}

TEST_F(TcpPeer, RepeatedSynGetsTheSameSynAck) {
  send(SYN);
  auto first = collect();
  send(SYN, {}, client_seq_ - 1);
  auto again = collect();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].header.seq, first[0].header.seq);
  EXPECT_EQ(stack_->connection_count(), 1u);
}

TEST_F(TcpPeer, SynAckIsRetransmittedThenGivenUp) {
  send(SYN);
  ASSERT_EQ(collect().size(), 1u);
  Duration rto = 1s;
  for (int i = 0; i < 5; ++i) {
    advance(rto);
    auto seen = collect();
    ASSERT_EQ(seen.size(), 1u) << i;
    EXPECT_TRUE(seen[0].has(SYN));
    rto *= 2;
  }
  advance(rto);
  collect();
  stack_->sweep([](TcpConnection&) {});
  EXPECT_EQ(stack_->connection_count(), 0u);
}

TEST_F(TcpPeer, InOrderAndOutOfOrderDataIsAcknowledgedAtOnce) {
  handshake();
  auto a = pattern(1000), b = pattern(1000, 1000), c = pattern(500, 2000);
  std::uint32_t base = client_seq_;
  send(ACK, b, base + 1000);
  send(ACK, c, base + 2000);
  auto dup = collect();
  ASSERT_EQ(dup.size(), 1u);  // one ACK per poll carries the same rcv_nxt
  EXPECT_EQ(dup[0].header.ack, base);
  EXPECT_EQ(connection().out_of_order_ranges(), 1u);  // b and c merged
  send(ACK, a, base);
  auto seen = collect();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.ack, base + 2500);
  std::vector<std::uint8_t> expected = pattern(2500);
  EXPECT_EQ(read_all(), expected);
  EXPECT_EQ(connection().out_of_order_ranges(), 0u);
}

TEST_F(TcpPeer, OutOfOrderDataSurvivesTheBufferEmptying) {
  handshake();
  std::uint32_t base = client_seq_;
  send(ACK, pattern(300), base);
  send(ACK, pattern(200, 500), base + 500);  // held out of order
  EXPECT_EQ(read_all(), pattern(300));        // the ring empties with the held bytes still in it
  send(ACK, pattern(200, 300), base + 300);
  EXPECT_EQ(read_all(), pattern(400, 300));
}

// The rings hold storage only while bytes wait in them: an open connection with nothing in flight
// holds none, whatever it carried before.
TEST_F(TcpPeer, RingsHoldStorageOnlyWhileBytesWait) {
  handshake();
  EXPECT_FALSE(connection().holds_buffers());
  EXPECT_EQ(connection().send_space(), 65536u);
  const std::uint32_t base = client_seq_;
  send(ACK, pattern(100, 500), base + 500);  // held out of order
  send(ACK, pattern(300), base);
  connection().consume(300);
  EXPECT_TRUE(connection().holds_buffers()) << "the ring keeps the bytes held out of order";
  send(ACK, pattern(200, 300), base + 300);
  EXPECT_EQ(connection().receive_buffer().size(), 300u);
  connection().consume(300);
  EXPECT_FALSE(connection().holds_buffers());
  client_seq_ = base + 600;
  collect();

  EXPECT_EQ(connection().send(pattern(5000)), 5000u);
  auto seen = collect();
  EXPECT_TRUE(connection().holds_buffers());  // until the peer has it all
  ack_all(seen);
  EXPECT_FALSE(connection().holds_buffers());
  // Storage comes again when needed, and the bytes are right.
  send(ACK, pattern(100, 600));
  EXPECT_EQ(read_all(), pattern(100, 600));
}

TEST_F(TcpPeer, OutOfOrderRangesAreBounded) {
  handshake();
  std::uint32_t base = client_seq_;
  for (std::uint32_t i = 0; i < 20; ++i) send(ACK, pattern(10), base + 100 + i * 100);
  EXPECT_EQ(connection().out_of_order_ranges(), 8u);
  send(ACK, pattern(100), base);
  collect();
  EXPECT_EQ(connection().receive_buffer().size(), 110u);  // first range joined, the rest waits
}

TEST_F(TcpPeer, DataOutIsSegmentedByMssAndFreedWhenAcknowledged) {
  handshake();
  auto data = pattern(5000);
  EXPECT_EQ(connection().send(data), 5000u);
  auto seen = collect();
  ASSERT_EQ(seen.size(), 5u);
  std::vector<std::uint8_t> received;
  for (const Seen& s : seen) {
    EXPECT_LE(s.payload.size(), 1240u);
    received.insert(received.end(), s.payload.begin(), s.payload.end());
  }
  EXPECT_EQ(received, data);
  EXPECT_TRUE(seen.back().has(PSH));
  ack_all(seen);
  EXPECT_EQ(connection().send_buffered(), 0u);
  EXPECT_EQ(connection().bytes_in_flight(), 0u);
}

TEST_F(TcpPeer, SegmentsLargerThanMssGoInAndOut) {
  StackSettings settings = default_settings();
  settings.tcp.max_segment_payload = 16384;
  make_stack(settings);
  handshake();
  auto big = pattern(20000);
  send(ACK, big);
  collect();
  EXPECT_EQ(read_all(), big);
  EXPECT_EQ(connection().send(pattern(40000)), 40000u);
  auto seen = collect();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].payload.size(), 12400u);  // initial congestion window: 10 segments
}

TEST_F(TcpPeer, RetransmitsWithBackoffUntilTheLimit) {
  handshake();
  connection().send(pattern(100));
  auto first = collect();
  ASSERT_EQ(first.size(), 1u);
  Instant sent = now_;
  auto deadline = stack_->next_deadline(now_);
  ASSERT_TRUE(deadline);
  Duration rto = *deadline - sent;
  EXPECT_GE(rto, 200ms);
  EXPECT_LE(rto, 1s);
  for (int i = 0; i < 12; ++i) {
    now_ = *stack_->next_deadline(now_);
    auto seen = collect();
    ASSERT_EQ(seen.size(), 1u) << i;
    EXPECT_EQ(seen[0].header.seq, first[0].header.seq);
    EXPECT_EQ(seen[0].payload, first[0].payload);
  }
  EXPECT_EQ(connection().current_rto(), 60s);  // capped back-off
  now_ = *stack_->next_deadline(now_);
  auto last = collect();
  ASSERT_FALSE(last.empty());
  for (const Seen& reset : last) EXPECT_TRUE(reset.has(RST));
  EXPECT_EQ(connection().state(), TcpState::Closed);
  EXPECT_TRUE(connection().was_reset());
}

TEST_F(TcpPeer, RttSamplesSetTheTimer) {
  handshake();
  connection().send(pattern(100));
  auto seen = collect();
  advance(50ms);
  ack_all(seen);
  EXPECT_EQ(connection().current_rto(), 200ms);  // 50 + 4 * 25 = 150, raised to the floor
  connection().send(pattern(100));
  seen = collect();
  advance(400ms);
  ack_all(seen);
  EXPECT_GT(connection().current_rto(), 200ms);
}

TEST_F(TcpPeer, ThreeDuplicateAcksRetransmitAtOnce) {
  handshake();
  connection().send(pattern(6000));
  auto seen = collect();
  ASSERT_EQ(seen.size(), 5u);
  for (int i = 0; i < 3; ++i) send(ACK);  // the first segment was lost
  auto resent = collect();
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].header.seq, seen[0].header.seq);
  EXPECT_EQ(resent[0].payload, seen[0].payload);
  // A partial ACK (only the first segment) retransmits the next hole.
  server_next_ = seen[1].header.seq;
  send(ACK);
  auto next = collect();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next[0].header.seq, seen[1].header.seq);
}

TEST_F(TcpPeer, ZeroWindowIsProbedUntilItOpens) {
  const auto probe = probe_a_closed_window(3000);
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].payload.size(), 1u);
  // The peer refuses the byte; the probe repeats with growing intervals.
  Instant previous = now_;
  Duration last_gap{};
  for (int i = 0; i < 4; ++i) {
    now_ = *stack_->next_deadline(now_);
    auto again = collect();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].payload.size(), 1u);
    EXPECT_GT(now_ - previous, last_gap);
    last_gap = now_ - previous;
    previous = now_;
    send(ACK);  // window still zero
  }
  EXPECT_NE(connection().state(), TcpState::Closed);
  client_window_ = 65535;
  send(ACK);
  auto rest = collect();
  std::size_t total = 0;
  for (const Seen& s : rest) total += s.payload.size();
  EXPECT_EQ(total, 3000u);
}

// A reset of our own must land at the peer's receive point, the only sequence number a peer takes
// a reset at, wherever the flight's fate left it.
TEST_F(TcpPeer, OwnResetDuringAZeroWindowProbeLandsWhetherThePeerTookTheByteOrNot) {
  // The peer refused the byte, or took it as its window reopened with the ACK still on its way.
  const auto probe = probe_a_closed_window(3000);
  ASSERT_EQ(probe.size(), 1u);
  const auto points = own_reset_points();
  EXPECT_TRUE(points.contains(probe[0].header.seq));
  EXPECT_TRUE(points.contains(probe[0].header.seq + 1));
}

TEST_F(TcpPeer, OwnResetAfterARewindLandsWhetherTheFlightArrivedOrNot) {
  handshake();
  connection().send(pattern(5000));
  const auto flight = collect();
  ASSERT_FALSE(flight.empty());
  now_ = *stack_->next_deadline(now_);
  ASSERT_FALSE(collect().empty());  // the retransmission timer rewound and resent the first segment
  // The flight was lost, or it all arrived and its ACKs were lost.
  const auto points = own_reset_points();
  EXPECT_TRUE(points.contains(flight.front().header.seq));
  EXPECT_TRUE(points.contains(flight.back().header.seq + static_cast<std::uint32_t>(flight.back().payload.size())));
}

TEST_F(TcpPeer, FullReceiveBufferClosesTheWindowAndReadingReopensIt) {
  handshake();
  std::size_t sent = 0;
  while (sent < 65536) {
    std::size_t n = std::min<std::size_t>(1460, 65536 - sent);
    send(ACK, pattern(n, sent));
    sent += n;
  }
  auto seen = collect();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().header.window, 0);
  std::uint32_t acked = seen.back().header.ack;
  send(ACK, pattern(100));  // beyond the window: refused, acknowledged again
  auto refused = collect();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].header.ack, acked);
  client_seq_ -= 100;
  EXPECT_EQ(read_all(), pattern(65536));
  auto update = collect();
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].header.window, 32768);  // 65536 >> 1
}

TEST_F(TcpPeer, PeerClosesFirst) {
  handshake();
  send(FIN | ACK, pattern(10));
  auto seen = collect();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.ack, client_seq_);
  EXPECT_EQ(connection().state(), TcpState::CloseWait);
  EXPECT_TRUE(connection().receive_finished());
  EXPECT_EQ(connection().send(pattern(5)), 5u);  // half-close: we may still send
  connection().close();
  EXPECT_EQ(connection().state(), TcpState::LastAck);
  seen = collect();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].has(FIN));
  EXPECT_EQ(seen[0].payload.size(), 5u);
  ack_all(seen);
  EXPECT_EQ(connection().state(), TcpState::Closed);
  EXPECT_FALSE(connection().was_reset());
}

TEST_F(TcpPeer, WeCloseFirstThenTimeWaitEnds) {
  handshake();
  connection().close();
  auto fin = collect();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_TRUE(fin[0].has(FIN));
  EXPECT_EQ(connection().state(), TcpState::FinWait1);
  send(ACK, pattern(20));  // half-close: the peer still sends
  EXPECT_EQ(connection().state(), TcpState::FinWait1);
  ack_all(fin);
  EXPECT_EQ(connection().state(), TcpState::FinWait2);
  EXPECT_EQ(read_all(), pattern(20));
  send(FIN | ACK);
  EXPECT_EQ(connection().state(), TcpState::TimeWait);
  ASSERT_EQ(collect().size(), 1u);
  EXPECT_FALSE(connection().receive_buffer().allocated());  // TIME-WAIT holds no buffers
  send(FIN | ACK, {}, client_seq_ - 1);  // a repeated FIN is still answered
  ASSERT_EQ(collect().size(), 1u);
  advance(2s);
  collect();
  EXPECT_EQ(connection().state(), TcpState::Closed);
}

// Short connections in a row: beyond the TIME-WAIT bound the oldest waits end early (silently, as
// when their time runs out), so a full table never turns a new SYN away.
TEST_F(TcpPeer, TimeWaitBeyondItsBoundEndsTheOldestFirst) {
  StackSettings settings = default_settings();
  settings.max_connections = 3;
  settings.max_time_wait = 2;
  make_stack(settings);
  std::vector<TcpConnection*> finished;
  for (int i = 0; i < 5; ++i) {
    client_.port = static_cast<std::uint16_t>(40000 + i);
    handshake();
    connection().close();
    ack_all(collect());
    send(FIN | ACK);
    EXPECT_EQ(collect().size(), 1u) << i;  // only the ACK of the FIN: an ended wait sends nothing
    finished.push_back(&connection());
    std::vector<std::uint16_t> closed;
    stack_->sweep([&](TcpConnection& c) {
      if (c.state() == TcpState::Closed) closed.push_back(c.remote().port);
    });
    if (i < 2) {
      EXPECT_TRUE(closed.empty()) << i;
    } else {
      EXPECT_EQ(closed, std::vector<std::uint16_t>{static_cast<std::uint16_t>(40000 + i - 2)}) << i;
    }
    EXPECT_EQ(stack_->connection_count(), std::min<std::size_t>(i + 1, 2)) << i;
  }
  EXPECT_EQ(finished[4]->state(), TcpState::TimeWait);
  EXPECT_EQ(finished[3]->state(), TcpState::TimeWait);
  EXPECT_EQ(stack_->counters().packets_dropped, 0u);
}

TEST_F(TcpPeer, SimultaneousCloseGoesThroughClosing) {
  handshake();
  connection().close();
  auto fin = collect();
  send(FIN | ACK);  // the peer's FIN does not acknowledge ours yet
  EXPECT_EQ(connection().state(), TcpState::Closing);
  ack_all(fin);
  EXPECT_EQ(connection().state(), TcpState::TimeWait);
}

// An opening SYN on the endpoints of a finished connection starts a new one; the old one is
// closed and left to the next sweep with the bytes nobody has read yet, then forgotten.
TEST_F(TcpPeer, NewSynOnAFinishedConnectionLeavesTheOldOneToTheSweep) {
  const struct Case {
    const char* name;
    std::function<void()> finish;  // from ESTABLISHED, with 100 bytes left unread
    TcpState state;
    bool reset;
  } cases[] = {
      {"TIME-WAIT",
       [this] {
         connection().close();
         ack_all(collect());
         send(FIN | ACK, pattern(100));
       },
       TcpState::TimeWait, false},
      {"closed after LAST-ACK",
       [this] {
         send(FIN | ACK, pattern(100));
         connection().close();
         ack_all(collect());
       },
       TcpState::Closed, false},
      {"reset by the peer",
       [this] {
         send(ACK, pattern(100));
         send(RST);
       },
       TcpState::Closed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_stack(default_settings());
    handshake();
    c.finish();
    ASSERT_EQ(connection().state(), c.state);
    const std::uint64_t old_id = connection().id();
    client_seq_ += 100000;
    send(SYN);
    EXPECT_NE(connection().id(), old_id);
    EXPECT_EQ(connection().state(), TcpState::SynReceived);
    EXPECT_EQ(stack_->connection_count(), 2u);

    int old_visits = 0;
    stack_->sweep([&](TcpConnection& visited) {
      if (visited.id() != old_id) return;
      ++old_visits;
      EXPECT_EQ(visited.state(), TcpState::Closed);
      EXPECT_EQ(visited.was_reset(), c.reset);
      RingBuffer& unread = visited.receive_buffer();
      std::vector<std::uint8_t> bytes(unread.size());
      unread.read(bytes);
      EXPECT_EQ(bytes, pattern(100));
    });
    EXPECT_EQ(old_visits, 1);
    EXPECT_EQ(stack_->connection_count(), 1u);
    auto seen = collect();  // the old connection ends without a packet
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].has(SYN) && seen[0].has(ACK));
  }
}


class TcpResetInState : public TcpPeer, public ::testing::WithParamInterface<TcpState> {};

TEST_P(TcpResetInState, ExactRstClosesOtherRstsGetAChallenge) {
  const TcpState state = GetParam();
  if (state == TcpState::SynReceived) {
    send(SYN);
    server_next_ = collect().at(0).header.seq + 1;
  } else {
    handshake();
    auto close = [&] { connection().close(); };
    switch (state) {
      case TcpState::Established: break;
      case TcpState::CloseWait: send(FIN | ACK); break;
      case TcpState::LastAck: send(FIN | ACK); close(); break;
      case TcpState::FinWait1: close(); break;
      case TcpState::FinWait2: close(); ack_all(collect()); break;
      case TcpState::Closing: close(); collect(); send(FIN | ACK); break;
      case TcpState::TimeWait: close(); ack_all(collect()); send(FIN | ACK); break;
      default: FAIL();
    }
  }
  collect();
  ASSERT_EQ(connection().state(), state);
  send(RST, {}, client_seq_ + 10);  // in the window, not exact
  EXPECT_EQ(connection().state(), state);
  auto challenge = collect();
  ASSERT_EQ(challenge.size(), 1u);
  EXPECT_TRUE(challenge[0].has(ACK));
  send(SYN, {}, client_seq_ + 5);  // a SYN on the live connection is challenged too
  if (state != TcpState::SynReceived && state != TcpState::TimeWait) {
    EXPECT_EQ(connection().state(), state);
  }
  collect();
  if (state == TcpState::TimeWait) return;  // the SYN above started a new connection
  send(RST, {}, client_seq_);
  EXPECT_EQ(connection().state(), TcpState::Closed);
  bool synchronized = state != TcpState::SynReceived;
  EXPECT_EQ(connection().was_reset(), synchronized);
}

INSTANTIATE_TEST_SUITE_P(States, TcpResetInState,
                         ::testing::Values(TcpState::SynReceived, TcpState::Established, TcpState::CloseWait,
                                           TcpState::LastAck, TcpState::FinWait1, TcpState::FinWait2,
                                           TcpState::Closing, TcpState::TimeWait),
                         [](const auto& info) {
                           std::string name(to_string(info.param));
                           std::erase(name, '-');
                           return name;
                         });

TEST_F(TcpPeer, KeepAliveThenInactivityTimeout) {
  handshake();
  advance(28s);
  auto probe = collect();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].header.seq, server_next_ - 1);
  send(ACK);  // answered: alive
  advance(27s);
  EXPECT_TRUE(collect().empty());
  advance(1s);
  EXPECT_EQ(collect().size(), 1u);
  // No answers for the inactivity time-out: reset.
  for (int i = 0; i < 7200 / 28; ++i) {
    advance(28s);
    collect();
  }
  advance(100s);
  collect();
  EXPECT_EQ(connection().state(), TcpState::Closed);
  EXPECT_TRUE(connection().was_reset());
}

TEST_F(TcpPeer, DeadlineIsKeepAliveWhenIdleAndNowWhenWorkIsPending) {
  EXPECT_FALSE(stack_->next_deadline(now_));
  handshake();
  EXPECT_EQ(stack_->next_deadline(now_), now_ + 28s);
  connection().send(pattern(10));
  EXPECT_EQ(stack_->next_deadline(now_), now_);
}

TEST_F(TcpPeer, IcmpEchoIsAnswered) {
  std::uint8_t icmp[8] = {8, 0, 0, 0, 0, 1, 0, 1};
  store_be16(icmp + 2, internet_checksum(icmp));
  Packet request(28);
  write_ip_header(request.data(), client_.address, IpAddress::v4(1, 1, 1, 1), PROTOCOL_ICMP, 8, 64);
  std::copy_n(icmp, 8, request.data() + 20);
  stack_->receive(request, now_, out_);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(parse_ip_packet(out_[0])->payload[0], 0);
  out_.clear();
}

TEST_F(TcpPeer, OrphanedFinWait2EndsAfterItsTimeout) {
  StackSettings settings = default_settings();
  settings.tcp.keep_alive = 1000s;  // keep probes out of the picture
  make_stack(settings);
  handshake();
  connection().close();
  ack_all(collect());
  ASSERT_EQ(connection().state(), TcpState::FinWait2);
  // While the application is there, FIN-WAIT-2 waits (its half-close may go on for long).
  advance(100s);
  EXPECT_TRUE(collect().empty());
  EXPECT_EQ(connection().state(), TcpState::FinWait2);
  connection().detach(now_);
  EXPECT_EQ(stack_->next_deadline(now_), now_ + 60s);
  advance(59s);
  EXPECT_TRUE(collect().empty());
  send(ACK, pattern(10));  // data from the peer does not extend it
  collect();
  advance(1s);
  auto reset = collect();
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_TRUE(reset[0].has(RST));
  EXPECT_EQ(connection().state(), TcpState::Closed);
}

TEST_F(TcpPeer, ApplicationGoneBeforeFinWait2StartsTheTimeoutThere) {
  handshake();
  connection().close();
  auto fin = collect();
  connection().detach(now_);
  advance(30s);
  ack_all(fin);  // FIN-WAIT-2 from here
  advance(59s);
  collect();
  EXPECT_EQ(connection().state(), TcpState::FinWait2);
  advance(1s);
  collect();
  EXPECT_EQ(connection().state(), TcpState::Closed);
}

// --- device offload (virtio header) ----------------------------------------------------------

class TcpOffload : public TcpPeer {
 protected:
  void SetUp() override {
    StackSettings settings = default_settings();
    settings.device_offload = true;
    make_stack(settings);
  }

  // A frame with a hand-made virtio header around a segment whose checksum is complete.
  Packet frame_with(const VirtioHeader& virtio, std::span<const std::uint8_t> payload, bool corrupt_checksum) {
    TcpHeader h = client_header(ACK, client_seq_, server_next_, client_window_);
    Packet ip;
    build_tcp_packet(ip, client_, server_, h, payload);
    if (corrupt_checksum) ip[20 + 16] ^= 0x5a;
    Packet frame(VIRTIO_HEADER_SIZE);
    write_virtio_header(frame.data(), virtio);
    frame.insert(frame.end(), ip.begin(), ip.end());
    return frame;
  }
};

TEST_F(TcpOffload, PartialChecksumsAndSuperSegmentsAreAccepted) {
  handshake();  // every segment so far carried only the pseudo-header sum
  auto big = pattern(30000);
  send(ACK, big);  // one 30000-byte super-segment, gso_size 1448
  auto seen = collect();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.ack, client_seq_);
  EXPECT_EQ(read_all(), big);
}

TEST_F(TcpOffload, ChecksumIsVerifiedUnlessTheHeaderVouchesForIt) {
  handshake();
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::uint16_t start, offset;
    bool corrupt;
    bool taken;
  } cases[] = {
      {"no flags, good checksum", 0, 0, 0, false, true},
      {"no flags, bad checksum", 0, 0, 0, true, false},
      {"data valid, bad checksum", virtio::DATA_VALID, 0, 0, true, true},
      {"needs checksum at the TCP field", virtio::NEEDS_CHECKSUM, 20, 16, true, true},
      {"needs checksum elsewhere", virtio::NEEDS_CHECKSUM, 20, 18, true, false},
      {"needs checksum before the TCP header", virtio::NEEDS_CHECKSUM, 10, 16, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtioHeader virtio;
    virtio.flags = c.flags;
    virtio.checksum_start = c.start;
    virtio.checksum_offset = c.offset;
    auto data = pattern(100, client_seq_);
    const auto dropped = stack_->counters().packets_dropped;
    stack_->receive(frame_with(virtio, data, c.corrupt), now_, out_);
    if (c.taken) {
      client_seq_ += 100;
      EXPECT_EQ(read_all(), data);
      EXPECT_EQ(stack_->counters().packets_dropped, dropped);
    } else {
      EXPECT_TRUE(read_all().empty());
      EXPECT_EQ(stack_->counters().packets_dropped, dropped + 1);
    }
    collect();
  }
}

TEST_F(TcpOffload, UnknownSegmentationTypesAndShortFramesAreDropped) {
  handshake();
  VirtioHeader virtio;
  virtio.gso_type = virtio::GSO_TCP_V6;  // on an IPv4 packet
  virtio.gso_size = 1000;
  stack_->receive(frame_with(virtio, pattern(3000), false), now_, out_);
  Packet short_frame(VIRTIO_HEADER_SIZE - 1);
  stack_->receive(short_frame, now_, out_);
  EXPECT_EQ(stack_->counters().packets_dropped, 2u);
  EXPECT_TRUE(read_all().empty());
}

TEST_F(TcpOffload, DataLeavesAsSuperSegmentsCutAtThePeersMss) {
  syn_mss_ = 1000;
  handshake();
  EXPECT_EQ(connection().send_mss(), 1000u);
  auto data = pattern(60000);
  ASSERT_EQ(connection().send(data), 60000u);
  std::vector<std::uint8_t> received;
  for (int round = 0; round < 10 && received.size() < data.size(); ++round) {
    auto seen = collect();
    for (const Seen& s : seen) {
      EXPECT_EQ(s.virtio.checksum_start, 20);
      EXPECT_EQ(s.virtio.checksum_offset, 16);
      EXPECT_EQ(s.virtio.header_length, 40);
      if (s.payload.size() > 1000) {
        EXPECT_EQ(s.virtio.gso_type, virtio::GSO_TCP_V4);
        EXPECT_EQ(s.virtio.gso_size, 1000);
      } else {
        EXPECT_EQ(s.virtio.gso_type, virtio::GSO_NONE);
      }
      received.insert(received.end(), s.payload.begin(), s.payload.end());
    }
    ack_all(seen);
  }
  ASSERT_EQ(received, data);
  EXPECT_EQ(received.size(), data.size());
}

TEST_F(TcpOffload, Ipv6SuperSegmentsBothWays) {
  use_ipv6_endpoints();
  handshake();
  auto big = pattern(50000);
  send(ACK, big);  // a GSO_TCP_V6 super-segment with a partial checksum
  collect();
  EXPECT_EQ(read_all(), big);
  ASSERT_EQ(connection().send(pattern(20000)), 20000u);
  auto seen = collect();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, pattern(10u * 1220));  // the initial window, cut at the IPv6 MSS
  EXPECT_EQ(seen[0].virtio.gso_type, virtio::GSO_TCP_V6);
  EXPECT_EQ(seen[0].virtio.gso_size, 1220);
  EXPECT_EQ(seen[0].virtio.checksum_start, 40);
  EXPECT_EQ(seen[0].virtio.header_length, 60);
}

TEST_F(TcpOffload, FirstFlightIsOneSuperSegmentOfTheInitialWindow) {
  handshake();
  ASSERT_EQ(connection().send(pattern(40000)), 40000u);
  auto seen = collect();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload.size(), 10u * 1240);  // the initial congestion window
  EXPECT_EQ(seen[0].virtio.gso_size, 1240);
}

}  // namespace
}  // namespace zav::netstack
