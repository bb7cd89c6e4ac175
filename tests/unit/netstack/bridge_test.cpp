// The stack adapter over Asio: configuration ranges, inbound dispatch and the address filter, the
// UDP halves, and a TCP connection through the runner against a scripted peer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <atomic>
#include <thread>

#include "common/async.h"
#include "protocol/payload_buffer.h"
#include "common/byte_order.h"
#include "ipv4_fragments.h"
#include "netstack/bridge.h"
#include "netstack/checksum.h"
#include "netstack/virtio_header.h"
#include "netstack/tcp_wire.h"
#include "netstack/udp_wire.h"

namespace zav::netstack {
namespace {

using namespace std::chrono_literals;
using namespace tcp_flags;

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT(condition)                   \
  do {                                         \
    if (!(condition)) {                        \
      ADD_FAILURE() << "failed: " #condition;  \
      co_return;                               \
    }                                          \
  } while (false)

// Each row of the table is one configuration with the message expected for it. Limits are probed
// from both sides, so 1279 and 9001 are refused as MTU while 1280 and 9000 pass. The last row
// breaks two fields at once and expects the MTU message, which pins the order of the checks: a new
// check placed before the MTU one could change which error is reported.
TEST(NetstackConfig, RangesAreCheckedInOrder) {
  struct Case {
    NetstackConfig config;
    const char* error;  // nullptr: accepted
  };
  // Starts from a default configuration and changes only what the row names. The accepted rows
  // therefore also require the remaining defaults to be valid.
  auto with = [](auto change) {
    NetstackConfig c;
    change(c);
    return c;
  };
  const Case cases[] = {
      {with([](auto& c) { c.mtu = 1279; }), "MTU must be within 1280..=9000"},
      {with([](auto& c) { c.mtu = 9001; }), "MTU must be within 1280..=9000"},
      {with([](auto& c) { c.mtu = 1280; }), nullptr},
      {with([](auto& c) { c.mtu = 9000; }), nullptr},
      {with([](auto& c) { c.packet_queue = 7; }), "packet_queue must be within 8..=4096"},
      {with([](auto& c) { c.packet_queue = 4097; }), "packet_queue must be within 8..=4096"},
      {with([](auto& c) { c.packet_queue = 8; }), nullptr},
      {with([](auto& c) { c.packet_queue = 4096; }), nullptr},
      {with([](auto& c) { c.flow_queue = 0; }), "flow_queue must be within 1..=1024"},
      {with([](auto& c) { c.flow_queue = 1025; }), "flow_queue must be within 1..=1024"},
      {with([](auto& c) { c.tcp_window = 16383; }), "tcp_window must be within 16 KiB..=4 MiB"},
      {with([](auto& c) { c.tcp_window = 4194305; }), "tcp_window must be within 16 KiB..=4 MiB"},
      {with([](auto& c) { c.tcp_window = 16384; }), nullptr},
      {with([](auto& c) { c.tcp_window = 4194304; }), nullptr},
      {with([](auto& c) { c.mtu = 1; c.flow_queue = 0; }), "MTU must be within 1280..=9000"},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    auto built = build_netstack(io.get_executor(), c.config);
    if (!c.error) {
      EXPECT_TRUE(built) << built.error().message();
      // Accepted rows have no error to inspect, and calling error() on them further down would be
      // wrong.
      continue;
    }
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), NetstackErrorKind::InvalidConfig);
    // The message is compared whole, prefix included, so rewording either half breaks this test.
    EXPECT_EQ(built.error().message(), std::string("invalid netstack configuration: ") + c.error);
  }
}

// Calls the builder directly instead of going through build_netstack, so the range checks of the
// configuration do not come first. That is why a flow_queue of 0 gives a different message here
// than in the test above.
TEST(NetstackConfig, BuilderRejectsInconsistentSwitches) {
  asio::io_context io;
  BridgeOptions options;
  // ICMP is left at its default, and the expected message shows that this default needs TCP.
  options.tcp = false;
  auto parts = BridgeParts::build(io.get_executor(), options);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(NetstackError::build(parts.error()).message(), "failed to build userspace netstack: ICMP requires TCP");
  // Puts tcp back to its default; otherwise the first inconsistency would still be present while
  // the second is tested.
  options = {};
  options.config.flow_queue = 0;
  EXPECT_EQ(BridgeParts::build(io.get_executor(), options).error().message,
            "TCP accepted-stream channel capacity must be greater than zero");
}

const SocketAddress APP{IpAddress::v4(10, 77, 77, 2), 40000};
const SocketAddress REMOTE{IpAddress::v4(93, 184, 216, 34), 443};

// EXPECT_TRUE is used because ASSERT_* needs a function returning void. A failed build is
// recorded, and the packet is still returned to the caller.
Packet udp_packet(const SocketAddress& from, const SocketAddress& to, std::vector<std::uint8_t> payload) {
  Packet packet;
  EXPECT_TRUE(build_udp_packet(packet, from, to, payload));
  return packet;
}

Packet tcp_packet(const SocketAddress& from, const SocketAddress& to, std::uint8_t flags, std::uint32_t seq,
                  std::uint32_t ack, std::span<const std::uint8_t> payload = {}) {
  TcpHeader h;
  h.source_port = from.port;
  h.destination_port = to.port;
  h.seq = seq;
  h.ack = ack;
  h.flags = flags;
  h.window = 65535;
  if (flags & SYN) h.mss = 1460;
  Packet packet;
  build_tcp_packet(packet, from, to, h, payload);
  return packet;
}

// Runs a test body as a coroutine next to the runner, with an overall time limit.
class BridgeTest : public ::testing::Test {
 protected:
  // Overridden by fixtures that need other settings. SetUp() calls it rather than a constructor,
  // because a virtual call made while the base is being constructed would not reach the override.
  virtual NetstackConfig config() const { return {}; }

  // Builds the stack and takes it apart into the pieces the tests drive by hand. Nothing is
  // processed yet: the runner only starts in run(), so a test that skips run() would wait for
  // replies in vain.
  void SetUp() override {
    auto built = build_netstack(io_.get_executor(), config());
    ASSERT_TRUE(built);
    auto [inbound, outbound] = std::move(built->bridge).split();
    inbound_.emplace(std::move(inbound));
    outbound_.emplace(std::move(outbound));
    auto [read, write] = std::move(built->udp).split();
    udp_read_.emplace(std::move(read));
    udp_write_.emplace(std::move(write));
    acceptor_.emplace(std::move(built->acceptor));
    runner_.emplace(std::move(built->runner));
  }

  // Runs `body` next to the runner on `threads` threads, so streams and the runner may meet
  // across threads.
  void run(std::function<asio::awaitable<void>()> body, int threads = 1) {
    std::atomic<bool> finished{false};
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
      auto result = co_await runner_->run();
      EXPECT_TRUE(result);
      runner_done_ = true;
    }, asio::detached);
    asio::co_spawn(io_, [&, body]() -> asio::awaitable<void> {
      bool in_time = co_await with_timeout(body(), 10s);
      EXPECT_TRUE(in_time) << "test body timed out";
      finished = true;
      inbound_.reset();  // ends the runner
    }, asio::detached);
    // Bounded, so that a runner that never ends fails the test instead of hanging it.
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([this] { io_.run_for(30s); });
    io_.run_for(30s);
    for (auto& thread : extra) thread.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(runner_done_);
  }

  // Owns its payload, so it may outlive the packet it was parsed from, which is gone once
  // next_segment() returns.
  struct Segment {
    TcpHeader header;
    std::vector<std::uint8_t> payload;
  };

  // The next outbound packet as a TCP segment (copied out of the packet).
  asio::awaitable<std::optional<Segment>> next_segment() {
    // Parsing begins at byte 0 of the packet, so this helper fits only configurations without a
    // virtio header in front.
    Packet packet = co_await next_out();
    auto ip = parse_ip_packet(packet);
    // An empty result means that the packet was not a valid IP packet or not a TCP segment.
    // Callers check for it before they read the header.
    if (!ip) co_return std::nullopt;
    auto segment = parse_tcp_segment(*ip);
    if (!segment) co_return std::nullopt;
    co_return Segment{segment->header, {segment->payload.begin(), segment->payload.end()}};
  }

  // A connection from `port`, taken from the acceptor; its stream and the stack's next sequence
  // number.
  asio::awaitable<std::optional<std::pair<AcceptedTcp, std::uint32_t>>> establish(std::uint16_t port) {
    const SocketAddress from{APP.address, port};
    const auto syn = co_await inbound_->send(tcp_packet(from, REMOTE, SYN, 100, 0));
    EXPECT_TRUE(syn);
    const auto syn_ack = co_await next_segment();
    if (!syn_ack || !syn_ack->header.has(SYN)) co_return std::nullopt;
    const std::uint32_t theirs = syn_ack->header.seq + 1;
    const auto ack = co_await inbound_->send(tcp_packet(from, REMOTE, ACK, 101, theirs));
    EXPECT_TRUE(ack);
    auto accepted = co_await acceptor_->next();
    if (!accepted) co_return std::nullopt;
    co_return std::pair{std::move(*accepted), theirs};
  }

  // The stack's bytes from `theirs` up to its FIN, each in-order segment acknowledged as it comes
  // (from our next sequence number `seq`); nullopt when the outbound half ended first.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive_until_fin(std::uint32_t seq, std::uint32_t theirs) {
    std::vector<std::uint8_t> got;
    for (bool fin = false; !fin;) {
      auto segment = co_await next_segment();
      if (!segment) co_return std::nullopt;
      if (segment->header.seq == theirs && !segment->payload.empty()) {
        got.insert(got.end(), segment->payload.begin(), segment->payload.end());
        theirs += static_cast<std::uint32_t>(segment->payload.size());
      }
      if (segment->header.has(FIN) && segment->header.seq == theirs) {
        fin = true;
        ++theirs;
      }
      const auto acknowledged = co_await inbound_->send(tcp_packet(APP, REMOTE, ACK, seq, theirs));
      EXPECT_TRUE(acknowledged);
    }
    co_return got;
  }

  // When the outbound half has ended, this records a failure and returns an empty packet. Callers
  // therefore still have to parse the result or check its size before indexing into it.
  asio::awaitable<Packet> next_out() {
    auto packet = co_await outbound_->next();
    EXPECT_TRUE(packet);
    co_return packet.value_or(Packet{});
  }

  // Declared first and so destroyed last, after the halves, the acceptor and the runner that were
  // built on its executor.
  asio::io_context io_;
  // Optional for two reasons: SetUp() fills it after construction, and resetting it is how a test
  // tells the runner that the interface is gone.
  std::optional<IpBridgeInbound> inbound_;
  std::optional<IpBridgeOutbound> outbound_;
  std::optional<UdpReadHalf> udp_read_;
  std::optional<UdpWriteHalf> udp_write_;
  std::optional<TcpAcceptor> acceptor_;
  std::optional<TcpRunner> runner_;
  // Set only after the runner's coroutine has come back from run(), so the check at the end of
  // run() proves that dropping the inbound half stops it.
  std::atomic<bool> runner_done_{false};
};

TEST_F(BridgeTest, FilterDropsUnusableAddressesAndUnknownProtocols) {
  run([&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 16> multicast6{0xff, 0x02};
    multicast6[15] = 1;
    std::array<std::uint8_t, 16> local6{0xfd};
    local6[15] = 2;
    const std::vector<std::pair<SocketAddress, SocketAddress>> dropped = {
        {{IpAddress::v4(0, 0, 0, 0), 1}, REMOTE},
        {APP, {IpAddress::v4(255, 255, 255, 255), 53}},
        {APP, {IpAddress::v4(224, 0, 0, 1), 53}},
        {{IpAddress::v6_from(local6.data()), 1}, {IpAddress::v6_from(multicast6.data()), 53}},
    };
    const std::vector<std::uint8_t> one{1};
    for (const auto& [from, to] : dropped) {
      Packet packet = udp_packet(from, to, one);
      EXPECT_TRUE(co_await inbound_->send(std::move(packet)));
    }
    Packet gre = udp_packet(APP, REMOTE, one);
    gre[9] = 47;
    store_be16(&gre[10], 0);
    store_be16(&gre[10], internet_checksum({gre.data(), 20}));
    EXPECT_TRUE(co_await inbound_->send(gre));
    EXPECT_TRUE(co_await inbound_->send(Packet{}));
    // Only this one arrives.
    Packet wanted = udp_packet(APP, REMOTE, std::vector<std::uint8_t>{7, 7});
    EXPECT_TRUE(co_await inbound_->send(std::move(wanted)));
    auto message = co_await udp_read_->next();
    CO_ASSERT(message);
    EXPECT_EQ(message->payload.to_vector(), (std::vector<std::uint8_t>{7, 7}));
    EXPECT_EQ(message->source, APP);
    EXPECT_EQ(message->destination, REMOTE);
  });
}

TEST_F(BridgeTest, UnparsablePacketIsAnError) {
  run([&]() -> asio::awaitable<void> {
    Packet bad = udp_packet(APP, REMOTE, {1});
    bad[10] ^= 1;
    auto result = co_await inbound_->send(bad);
    CO_ASSERT(!(result));
    EXPECT_EQ(result.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(result.error().message, "invalid IP packet: bad header checksum");
  });
}

TEST_F(BridgeTest, MalformedUdpLengthIsSkipped) {
  run([&]() -> asio::awaitable<void> {
    for (std::uint16_t length : {7, 20}) {
      Packet packet = udp_packet(APP, REMOTE, {1, 2, 3});
      store_be16(&packet[24], length);
      EXPECT_TRUE(co_await inbound_->send(packet));
    }
    Packet empty = udp_packet(APP, REMOTE, {1, 2, 3});
    store_be16(&empty[24], 8);
    EXPECT_TRUE(co_await inbound_->send(empty));
    auto message = co_await udp_read_->next();
    CO_ASSERT(message);
    EXPECT_TRUE(message->payload.empty());
  });
}

TEST_F(BridgeTest, UdpWriteHalf) {
  run([&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 16> any6{0x20, 0x01};
    UdpMessage mixed{protocol::PayloadBuffer{1}, REMOTE, {IpAddress::v6_from(any6.data()), 5}};
    auto mismatch = co_await udp_write_->send(std::move(mixed));
    CO_ASSERT(!(mismatch));
    EXPECT_EQ(mismatch.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(mismatch.error().message, "src or destination type unmatch");
    UdpMessage empty{protocol::PayloadBuffer{}, REMOTE, APP};
    EXPECT_TRUE(co_await udp_write_->send(std::move(empty)));  // nothing is sent
    UdpMessage reply{protocol::PayloadBuffer{4, 2}, REMOTE, APP};
    EXPECT_TRUE(co_await udp_write_->send(std::move(reply)));
    Packet packet = co_await next_out();
    auto ip = parse_ip_packet(packet);
    CO_ASSERT(ip);
    EXPECT_EQ(ip->hop_limit, 20);
    EXPECT_EQ(ip->source, REMOTE.address);
    EXPECT_EQ(parse_udp_datagram(*ip)->payload.size(), 2u);
  });
}

TEST_F(BridgeTest, IcmpEchoIsAnsweredByTheRunner) {
  run([&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 8> icmp{8, 0, 0, 0, 0, 1, 0, 1};
    store_be16(icmp.data() + 2, internet_checksum(icmp));
    Packet request(28);
    write_ip_header(request.data(), APP.address, REMOTE.address, PROTOCOL_ICMP, 8, 64);
    std::copy_n(icmp.data(), 8, request.data() + 20);
    EXPECT_TRUE(co_await inbound_->send(request));
    Packet reply = co_await next_out();
    auto ip = parse_ip_packet(reply);
    CO_ASSERT(ip);
    EXPECT_EQ(ip->source, REMOTE.address);
    EXPECT_EQ(ip->payload[0], 0);
    // The request's storage came back for reuse, and so does the reply's once written.
    Packet reused = inbound_->buffer();
    EXPECT_TRUE(reused.empty());
    EXPECT_GE(reused.capacity(), 28u);
    std::vector<Packet> written{std::move(reply)};
    outbound_->recycle(written);
    EXPECT_TRUE(written.empty());
    EXPECT_GE(inbound_->buffer().capacity(), 28u);
  });
}

// Same fixture with device_offload on, which puts a virtio header before each packet in both
// directions. The tests have to add and skip kVirtioHeaderSize bytes themselves.
class BridgeOffloadTest : public BridgeTest {
 protected:
  NetstackConfig config() const override {
    NetstackConfig c;
    c.device_offload = true;
    return c;
  }
};

TEST_F(BridgeOffloadTest, EveryPacketCarriesAVirtioHeader) {
  run([&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 8> icmp{8, 0, 0, 0, 0, 1, 0, 1};
    store_be16(icmp.data() + 2, internet_checksum(icmp));
    Packet request(VIRTIO_HEADER_SIZE + 28);  // a zero header: no offload asked for
    write_ip_header(request.data() + VIRTIO_HEADER_SIZE, APP.address, REMOTE.address, PROTOCOL_ICMP, 8, 64);
    std::copy_n(icmp.data(), 8, request.data() + VIRTIO_HEADER_SIZE + 20);
    EXPECT_TRUE(co_await inbound_->send(request));
    Packet reply = co_await next_out();
    CO_ASSERT(reply.size() == VIRTIO_HEADER_SIZE + 28);
    EXPECT_EQ(std::count(reply.begin(), reply.begin() + VIRTIO_HEADER_SIZE, 0), 10);
    EXPECT_EQ(reply[VIRTIO_HEADER_SIZE + 20], 0);  // echo reply

    UdpMessage message;
    message.payload = {1, 2, 3};
    message.source = REMOTE;
    message.destination = APP;
    EXPECT_TRUE(co_await udp_write_->send(std::move(message)));
    Packet datagram = co_await next_out();
    CO_ASSERT(datagram.size() == VIRTIO_HEADER_SIZE + 20 + 8 + 3);
    EXPECT_EQ(std::count(datagram.begin(), datagram.begin() + VIRTIO_HEADER_SIZE, 0), 10);
    EXPECT_TRUE(parse_ip_packet(std::span(datagram).subspan(VIRTIO_HEADER_SIZE)));

    // A frame cut short of its header is refused like any unparsable packet.
    EXPECT_FALSE(co_await inbound_->send(Packet(VIRTIO_HEADER_SIZE - 1, 0x45)));
  });
}

// A device frame: the packet, behind a virtio header when `device_offload` is on. The fragments'
// headers claim a verified checksum; the reassembled datagram must not inherit that.
Packet frame(Packet packet, bool device_offload) {
  if (!device_offload) return packet;
  Packet out(VIRTIO_HEADER_SIZE);
  VirtioHeader header;
  header.flags = virtio::DATA_VALID;
  write_virtio_header(out.data(), header);
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

// A 4000-byte UDP datagram cut for a 1280-byte MTU, sent out of order with a duplicate and with an
// unfragmented datagram in between, comes out of the read half whole, after the small one. An
// IPv6 fragment goes nowhere.
asio::awaitable<void> fragmented_udp_arrives_whole(IpBridgeInbound& inbound, UdpReadHalf& udp, bool device_offload) {
  std::vector<std::uint8_t> payload(4000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
  const Packet whole = test::fragmentable(udp_packet(APP, REMOTE, payload), 0x4242);
  const auto p = test::cut(whole);
  CO_ASSERT(p.size() == 4);
  const std::vector<std::uint8_t> small{5, 5, 5};

  std::array<std::uint8_t, 16> app6{0xfd};
  app6[15] = 2;
  std::array<std::uint8_t, 16> remote6{0x20, 0x01, 0x0d, 0xb8};
  remote6[15] = 1;
  Packet fragment6 = udp_packet({IpAddress::v6_from(app6.data()), 1000}, {IpAddress::v6_from(remote6.data()), 53}, small);
  const std::array<std::uint8_t, 8> fragment_header{PROTOCOL_UDP, 0, 0, 1, 0, 0, 0, 7};  // offset 0, MF
  fragment6.insert(fragment6.begin() + IPV6_HEADER_SIZE, fragment_header.begin(), fragment_header.end());
  fragment6[6] = 44;
  store_be16(&fragment6[4], static_cast<std::uint16_t>(fragment6.size() - IPV6_HEADER_SIZE));

  std::vector<Packet> frames;
  for (const test::Piece& piece : {p[2], p[0]}) frames.push_back(frame(test::fragment(whole, piece), device_offload));
  frames.push_back(frame(fragment6, device_offload));
  frames.push_back(frame(udp_packet(APP, REMOTE, small), device_offload));
  for (const test::Piece& piece : {p[3], p[0], p[1]}) frames.push_back(frame(test::fragment(whole, piece), device_offload));
  for (Packet& f : frames) {
    auto sent = co_await inbound.send(std::move(f));
    EXPECT_TRUE(sent) << sent.error().message;
  }

  auto first = co_await udp.next();
  CO_ASSERT(first);
  EXPECT_EQ(first->payload.to_vector(), small);
  EXPECT_EQ(first->source, APP);
  auto second = co_await udp.next();
  CO_ASSERT(second);
  EXPECT_EQ(second->payload.to_vector(), payload);
  EXPECT_EQ(second->source, APP);
  EXPECT_EQ(second->destination, REMOTE);
}

TEST_F(BridgeTest, FragmentedUdpDatagramArrivesWhole) {
  // The helper takes references into the fixture's optionals. That works because run() resets the
  // inbound half only after the body has ended.
  run([this] { return fragmented_udp_arrives_whole(*inbound_, *udp_read_, false); });
}

TEST_F(BridgeOffloadTest, FragmentedUdpDatagramArrivesWhole) {
  run([this] { return fragmented_udp_arrives_whole(*inbound_, *udp_read_, true); });
}

// A 3000-byte ICMP echo request in fragments reaches the runner as one packet behind a virtio
// header, and its answer carries all of it.
asio::awaitable<void> fragmented_echo_is_answered(IpBridgeInbound& inbound, IpBridgeOutbound& outbound) {
  std::vector<std::uint8_t> icmp(3000);
  icmp[0] = 8;
  for (std::size_t i = 8; i < icmp.size(); ++i) icmp[i] = static_cast<std::uint8_t>(i);
  store_be16(icmp.data() + 2, internet_checksum(icmp));
  Packet request(IPV4_HEADER_SIZE);
  write_ip_header(request.data(), APP.address, REMOTE.address, PROTOCOL_ICMP, icmp.size(), 64);
  request.insert(request.end(), icmp.begin(), icmp.end());
  request = test::fragmentable(std::move(request), 0x0101);
  const auto pieces = test::cut(request);
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    auto sent = co_await inbound.send(frame(test::fragment(request, *piece), true));
    EXPECT_TRUE(sent) << sent.error().message;
  }
  auto reply = co_await outbound.next();
  CO_ASSERT(reply);
  CO_ASSERT(reply->size() == VIRTIO_HEADER_SIZE + IPV4_HEADER_SIZE + icmp.size());
  auto ip = parse_ip_packet(std::span(*reply).subspan(VIRTIO_HEADER_SIZE));
  CO_ASSERT(ip);
  EXPECT_EQ(ip->source, REMOTE.address);
  EXPECT_EQ(ip->payload[0], 0);  // echo reply
  EXPECT_TRUE(std::equal(ip->payload.begin() + 8, ip->payload.end(), icmp.begin() + 8));
}

TEST_F(BridgeOffloadTest, FragmentedEchoRequestReachesTheRunnerWhole) {
  run([this] { return fragmented_echo_is_answered(*inbound_, *outbound_); });
}

TEST_F(BridgeTest, TcpConnectionThroughTheRunner) {
  run([&]() -> asio::awaitable<void> {
    // A SYN-ACK to an unknown endpoint only earns a reset.
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, SYN | ACK, 1, 1)));
    auto reset = co_await next_segment();
    CO_ASSERT(reset);
    EXPECT_TRUE(reset->header.has(RST));

    std::uint32_t seq = 1000;
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, SYN, seq, 0)));
    auto syn_ack = co_await next_segment();
    CO_ASSERT(syn_ack);
    CO_ASSERT(syn_ack->header.has(SYN));
    std::uint32_t their = syn_ack->header.seq + 1;
    ++seq;
    const std::vector<std::uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, ACK, seq, their)));
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, ACK | PSH, seq, their, hello)));
    seq += 5;

    auto accepted = co_await acceptor_->next();
    CO_ASSERT(accepted);
    EXPECT_EQ(accepted->source, APP);
    EXPECT_EQ(accepted->destination, REMOTE);
    std::array<std::uint8_t, 16> buffer{};
    auto n = co_await accepted->stream.read_some(buffer);
    CO_ASSERT(n);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + *n), hello);
    auto ack = co_await next_segment();
    EXPECT_EQ(ack->header.ack, seq);

    const std::vector<std::uint8_t> reply = {'w', 'o', 'r', 'l', 'd'};
    EXPECT_TRUE(co_await accepted->stream.write_all(reply));
    accepted->stream.shutdown();
    std::vector<std::uint8_t> got;
    bool fin = false;
    while (!fin) {
      auto segment = co_await next_segment();
      CO_ASSERT(segment);
      got.insert(got.end(), segment->payload.begin(), segment->payload.end());
      their += static_cast<std::uint32_t>(segment->payload.size());
      fin = segment->header.has(FIN);
    }
    EXPECT_EQ(got, reply);
    auto write_after_shutdown = co_await accepted->stream.write_some(reply);
    EXPECT_EQ(write_after_shutdown.error(), asio::error::broken_pipe);
    // The peer closes too; the stream reads the end.
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, ACK | FIN, seq, their + 1)));
    auto end = co_await accepted->stream.read_some(buffer);
    CO_ASSERT(end);
    EXPECT_EQ(*end, 0u);
  });
}

// Test pattern that depends only on the position: 5, 34, 63 and so on. It repeats every 256 bytes,
// and since 1000 is not a multiple of 256, neighbouring segments differ and a swapped or lost one
// is noticed.
std::uint8_t byte_at(std::size_t offset) { return static_cast<std::uint8_t>(offset * 29 + 5); }

TEST_F(BridgeTest, StreamAndRunnerOnDifferentThreads) {
  run([&]() -> asio::awaitable<void> {
    constexpr std::size_t SIZE = 32000;
    constexpr std::size_t SEGMENT = 1000;
    std::uint32_t seq = 7000;
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, SYN, seq, 0)));
    auto syn_ack = co_await next_segment();
    CO_ASSERT(syn_ack);
    std::uint32_t their = syn_ack->header.seq + 1;
    ++seq;
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, ACK, seq, their)));
    auto accepted = co_await acceptor_->next();
    CO_ASSERT(accepted);

    // The application side: read everything, answer with as much, half-close.
    auto stream = std::make_shared<BridgedTcpStream>(std::move(accepted->stream));
    auto app_intact = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(io_, [stream, app_intact]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> got;
      std::array<std::uint8_t, 4096> buffer{};
      while (got.size() < SIZE) {
        auto n = co_await stream->read_some(buffer);
        if (!n || *n == 0) co_return;
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      bool intact = true;
      for (std::size_t i = 0; i < got.size(); ++i) intact = intact && got[i] == byte_at(i);
      std::vector<std::uint8_t> answer(SIZE);
      for (std::size_t i = 0; i < SIZE; ++i) answer[i] = byte_at(i + 1);
      auto written = co_await stream->write_all(answer);
      // Recorded before the FIN goes out: the test side checks it as soon as it sees the FIN.
      *app_intact = intact && written.has_value();
      stream->shutdown();
    }, asio::detached);

    std::vector<std::uint8_t> chunk(SEGMENT);
    for (std::size_t offset = 0; offset < SIZE; offset += SEGMENT) {
      for (std::size_t i = 0; i < SEGMENT; ++i) chunk[i] = byte_at(offset + i);
      Packet packet = tcp_packet(APP, REMOTE, ACK, seq, their, chunk);
      EXPECT_TRUE(co_await inbound_->send(std::move(packet)));
      seq += SEGMENT;
    }
    // Collect the answer, acknowledging as it comes, until the FIN.
    auto received = co_await receive_until_fin(seq, their);
    CO_ASSERT(received);
    const std::vector<std::uint8_t>& answer = *received;
    CO_ASSERT(answer.size() == SIZE);
    for (std::size_t i = 0; i < SIZE; ++i) CO_ASSERT(answer[i] == byte_at(i + 1));
    EXPECT_TRUE(app_intact->load());
  }, 2);
}

TEST_F(BridgeTest, PeerResetReachesTheStream) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, SYN, 5000, 0)));
    auto syn_ack = co_await next_segment();
    std::uint32_t their = syn_ack->header.seq + 1;
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, ACK, 5001, their)));
    auto accepted = co_await acceptor_->next();
    CO_ASSERT(accepted);
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, RST, 5001, 0)));
    std::array<std::uint8_t, 4> buffer{};
    auto n = co_await accepted->stream.read_some(buffer);
    CO_ASSERT(!(n));
    EXPECT_EQ(n.error(), asio::error::connection_reset);
  });
}

// The interface goes away (the inbound half is dropped): the application's open connection gets a
// reset through the outbound half before the outbound half ends, and the stream reads a reset.
TEST_F(BridgeTest, EndOfTheRunnerResetsOpenConnections) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, SYN, 7000, 0)));
    auto syn_ack = co_await next_segment();
    CO_ASSERT(syn_ack);
    const std::uint32_t their = syn_ack->header.seq + 1;
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, ACK, 7001, their)));
    auto accepted = co_await acceptor_->next();
    CO_ASSERT(accepted);

    inbound_.reset();
    std::vector<Packet> batch;
    CO_ASSERT(co_await outbound_->next_batch(batch, 16));
    CO_ASSERT(batch.size() == 1u);
    auto ip = parse_ip_packet(batch[0]);
    CO_ASSERT(ip);
    auto reset = parse_tcp_segment(*ip);
    CO_ASSERT(reset);
    EXPECT_TRUE(reset->header.has(RST));
    EXPECT_EQ(reset->header.seq, their);
    batch.clear();
    EXPECT_FALSE(co_await outbound_->next_batch(batch, 16));
    EXPECT_FALSE(co_await outbound_->next());

    std::array<std::uint8_t, 4> buffer{};
    auto n = co_await accepted->stream.read_some(buffer);
    CO_ASSERT(!n);
    EXPECT_EQ(n.error(), asio::error::connection_reset);
  });
}

// How an application's connection ends, for the stream's end notice.
enum class ConnectionEnd { PeerFinFirst, OurFinFirst, PeerReset, Aborted, Dropped };

const char* ending_name(ConnectionEnd end) {
  switch (end) {
    case ConnectionEnd::PeerFinFirst: return "PeerFinFirst";
    case ConnectionEnd::OurFinFirst: return "OurFinFirst";
    case ConnectionEnd::PeerReset: return "PeerReset";
    case ConnectionEnd::Aborted: return "Aborted";
    case ConnectionEnd::Dropped: return "Dropped";
  }
  return "";
}

class BridgeConnectionEnd : public BridgeTest, public ::testing::WithParamInterface<ConnectionEnd> {
 protected:
  // The next segment with `flag`, skipping others.
  asio::awaitable<bool> segment_with(std::uint8_t flag) {
    for (;;) {
      const auto segment = co_await next_segment();
      if (!segment) co_return false;
      if (segment->header.has(flag)) co_return true;
    }
  }

  asio::awaitable<void> end_connection(ConnectionEnd how) {
    auto established = co_await establish(APP.port);
    CO_ASSERT(established);
    auto& [accepted, theirs] = *established;
    auto ended = std::make_shared<int>(0);
    accepted.stream.on_ended([ended] { ++*ended; });
    std::array<std::uint8_t, 4> buffer{};
    switch (how) {
      case ConnectionEnd::PeerFinFirst: {
        const auto fin = co_await inbound_->send(tcp_packet(APP, REMOTE, FIN | ACK, 101, theirs));
        EXPECT_TRUE(fin);
        const auto end = co_await accepted.stream.read_some(buffer);
        EXPECT_TRUE(end && *end == 0);
        EXPECT_EQ(*ended, 0) << "the connection is still open our way";
        accepted.stream.shutdown();
        const bool ours = co_await segment_with(FIN);
        EXPECT_TRUE(ours);
        break;
      }
      case ConnectionEnd::OurFinFirst: {
        accepted.stream.shutdown();
        const bool ours = co_await segment_with(FIN);
        EXPECT_TRUE(ours);
        EXPECT_EQ(*ended, 0) << "the connection is still open the application's way";
        const auto fin = co_await inbound_->send(tcp_packet(APP, REMOTE, FIN | ACK, 101, theirs + 1));
        EXPECT_TRUE(fin);
        const auto end = co_await accepted.stream.read_some(buffer);
        EXPECT_TRUE(end && *end == 0);
        break;
      }
      case ConnectionEnd::PeerReset: {
        const auto reset = co_await inbound_->send(tcp_packet(APP, REMOTE, RST, 101, 0));
        EXPECT_TRUE(reset);
        const auto end = co_await accepted.stream.read_some(buffer);
        EXPECT_FALSE(end);
        break;
      }
      case ConnectionEnd::Aborted: {
        accepted.stream.abort();
        const bool reset = co_await segment_with(RST);
        EXPECT_TRUE(reset);
        break;
      }
      case ConnectionEnd::Dropped:
        BridgedTcpStream(std::move(accepted.stream));
        break;
    }
    EXPECT_EQ(*ended, 1);
    // Asked again after the end, the stream says so at once; the first notice stays single.
    auto again = std::make_shared<int>(0);
    accepted.stream.on_ended([again] { ++*again; });
    EXPECT_EQ(*again, 1);
    EXPECT_EQ(*ended, 1);
  }
};

TEST_P(BridgeConnectionEnd, StreamTellsOnceWhenTheConnectionHasEndedBothWays) {
  run([this] { return end_connection(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Endings, BridgeConnectionEnd,
                         ::testing::Values(ConnectionEnd::PeerFinFirst, ConnectionEnd::OurFinFirst,
                                           ConnectionEnd::PeerReset, ConnectionEnd::Aborted, ConnectionEnd::Dropped),
                         [](const auto& info) { return std::string(ending_name(info.param)); });

// One accepted connection may wait: the runner waits for room behind the second.
class BridgeOneAcceptedWaiting : public BridgeTest {
 protected:
  NetstackConfig config() const override {
    NetstackConfig c;
    c.flow_queue = 1;
    return c;
  }

  asio::awaitable<void> acceptor_goes_while_the_runner_waits() {
    for (std::uint16_t port : {50001, 50002}) {
      const SocketAddress from{APP.address, port};
      const auto syn = co_await inbound_->send(tcp_packet(from, REMOTE, SYN, 100, 0));
      EXPECT_TRUE(syn);
      const auto syn_ack = co_await next_segment();
      CO_ASSERT(syn_ack && syn_ack->header.has(SYN));
      const auto ack = co_await inbound_->send(tcp_packet(from, REMOTE, ACK, 101, syn_ack->header.seq + 1));
      EXPECT_TRUE(ack);
    }
    // Nobody will take them: the worker that would has ended.
    acceptor_.reset();
    // The runner goes on: a new connection is answered, and the waiting ones are closed.
    const SocketAddress late{APP.address, 50003};
    const auto syn = co_await inbound_->send(tcp_packet(late, REMOTE, SYN, 100, 0));
    EXPECT_TRUE(syn);
    int closed = 0;
    bool answered = false;
    while (!answered || closed < 2) {
      const auto segment = co_await next_segment();
      CO_ASSERT(segment);
      answered = answered || (segment->header.has(SYN) && segment->header.destination_port == late.port);
      closed += segment->header.has(FIN) || segment->header.has(RST) ? 1 : 0;
    }
  }
};

TEST_F(BridgeOneAcceptedWaiting, DroppingTheAcceptorLetsAWaitingRunnerGoOn) {
  run([this] { return acceptor_goes_while_the_runner_waits(); });
}

// The TCP header of the `count`-th packet the runner wrote to `device`, once it is there.
asio::awaitable<std::optional<TcpHeader>> device_segment(const std::vector<Packet>& device, std::size_t count) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (device.size() < count) {
    tick.expires_after(1ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  auto ip = parse_ip_packet(device[count - 1]);
  if (!ip) co_return std::nullopt;
  auto segment = parse_tcp_segment(*ip);
  if (!segment) co_return std::nullopt;
  co_return segment->header;
}

asio::awaitable<void> offers_reach_the_device(IpBridgeInbound& inbound, IpBridgeOutbound& outbound,
                                              TcpAcceptor& acceptor, const std::vector<Packet>& device) {
  Packet bad = udp_packet(APP, REMOTE, {1});
  bad[10] ^= 1;
  auto refused = inbound.offer(bad);
  CO_ASSERT(!refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput);

  EXPECT_TRUE(inbound.offer(tcp_packet(APP, REMOTE, SYN, 9000, 0)));
  auto syn_ack = co_await device_segment(device, 1);
  CO_ASSERT(syn_ack && syn_ack->has(SYN) && syn_ack->has(ACK));
  const std::uint32_t their = syn_ack->seq + 1;
  EXPECT_TRUE(inbound.offer(tcp_packet(APP, REMOTE, ACK, 9001, their)));
  auto accepted = co_await acceptor.next();
  CO_ASSERT(accepted);

  inbound.close();
  auto reset = co_await device_segment(device, 2);
  CO_ASSERT(reset);
  EXPECT_TRUE(reset->has(RST));
  EXPECT_EQ(reset->seq, their);
  std::vector<Packet> batch;
  EXPECT_FALSE(co_await outbound.next_batch(batch, 16));  // nothing but the end marker
  auto late = inbound.offer(tcp_packet(APP, REMOTE, SYN, 9100, 0));
  CO_ASSERT(!late);
  EXPECT_EQ(late.error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(late.error().message, "channel is closed");
}

// The reader thread's path: packets offered without waiting, the runner writing to the device
// itself. Closing the inbound side still resets open connections through the device before the
// outbound half ends; then offers fail as on a closed channel.
TEST_F(BridgeTest, OfferedPacketsAndTheRunnersOwnDeviceWrites) {
  std::vector<Packet> device;
  runner_->write_to_device([&device](std::span<const Packet> frames) -> Result<void, IoError> {
    device.insert(device.end(), frames.begin(), frames.end());
    return {};
  });
  run([&] { return offers_reach_the_device(*inbound_, *outbound_, *acceptor_, device); });
  EXPECT_EQ(device.size(), 2u);
}

// Runs the runner to its end into `ended`, then counts into `delivered` the UDP messages that
// reached the stack's UDP side before it ended; last, ends the inbound side.
asio::awaitable<void> run_then_drain(TcpRunner& runner, UdpReadHalf& udp, std::optional<IpBridgeInbound>& inbound,
                                     std::optional<Result<void, IoError>>& ended, std::size_t& delivered) {
  ended = co_await runner.run();
  for (;;) {
    auto message = co_await with_timeout(udp.next(), 50ms);
    if (!message || !*message) break;
    ++delivered;
  }
  inbound.reset();
}

// A channel without room drops what is offered (the device edge), and a failed device write ends
// the runner with the device's error.
TEST_F(BridgeTest, FullChannelDropsOffersAndAFailedDeviceEndsTheRunner) {
  runner_->write_to_device([](std::span<const Packet>) -> Result<void, IoError> {
    return unexpected(IoError{IoErrorKind::Other, "device gone"});
  });
  const std::vector<std::uint8_t> one{1};
  const std::size_t capacity = NetstackConfig{}.packet_queue;
  for (std::size_t i = 0; i < capacity + 3; ++i) EXPECT_TRUE(inbound_->offer(udp_packet(APP, REMOTE, one)));
  EXPECT_TRUE(inbound_->offer(tcp_packet(APP, REMOTE, SYN, 9000, 0)));
  std::optional<Result<void, IoError>> ended;
  std::size_t delivered = 0;
  asio::co_spawn(io_, run_then_drain(*runner_, *udp_read_, inbound_, ended, delivered), asio::detached);
  io_.run_for(10s);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().message, "device gone");
  EXPECT_EQ(delivered, capacity);
}

// How a connection in TIME-WAIT, with bytes its application has not read yet, goes away.
enum class Ending { NewSyn, TimeWaitRunsOut };

// The smallest window: the bytes the peer sends fill the stream's ring and leave the rest in the
// connection's own receive buffer.
class BridgeFinishedConnection : public BridgeTest, public ::testing::WithParamInterface<Ending> {
 protected:
  static constexpr std::size_t SIZE = 32000;
  static constexpr std::size_t SEGMENT = 1000;

  NetstackConfig config() const override {
    NetstackConfig c;
    // The smallest value the configuration check accepts.
    c.tcp_window = 16384;
    return c;
  }

  // Skips outbound segments up to one that acknowledges `ack`.
  asio::awaitable<bool> acknowledged(std::uint32_t ack) {
    // Has no limit of its own; if the acknowledgement never comes, the time limit in run() ends
    // the wait.
    for (;;) {
      auto segment = co_await next_segment();
      if (!segment) co_return false;
      if (segment->header.ack == ack) co_return true;
    }
  }

  asio::awaitable<void> end_with_unread_bytes(Ending ending) {
    std::uint32_t seq = 9000;
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, SYN, seq, 0)));
    auto syn_ack = co_await next_segment();
    CO_ASSERT(syn_ack && syn_ack->header.has(SYN));
    std::uint32_t their = syn_ack->header.seq + 1;
    ++seq;
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, ACK, seq, their)));
    auto accepted = co_await acceptor_->next();
    CO_ASSERT(accepted);
    // The application closes its side first, so that the peer's FIN leads to TIME-WAIT.
    accepted->stream.shutdown();
    auto fin = co_await next_segment();
    CO_ASSERT(fin && fin->header.has(FIN));
    ++their;

    // The peer sends a window's worth at a time, the FIN with the last segment; the application
    // reads nothing yet.
    std::vector<std::uint8_t> chunk(SEGMENT);
    for (std::size_t half = 0; half < 2; ++half) {
      for (std::size_t offset = half * SIZE / 2; offset < (half + 1) * SIZE / 2; offset += SEGMENT) {
        for (std::size_t i = 0; i < SEGMENT; ++i) chunk[i] = byte_at(offset + i);
        const bool last = offset + SEGMENT == SIZE;
        Packet packet = tcp_packet(APP, REMOTE, last ? ACK | FIN : ACK, seq, their, chunk);
        EXPECT_TRUE(co_await inbound_->send(std::move(packet)));
        seq += static_cast<std::uint32_t>(SEGMENT) + (last ? 1 : 0);
      }
      CO_ASSERT(co_await acknowledged(seq));
    }

    std::optional<Segment> new_syn_ack;
    if (ending == Ending::NewSyn) {
      EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, SYN, seq + 100000, 0)));
      new_syn_ack = co_await next_segment();
      CO_ASSERT(new_syn_ack && new_syn_ack->header.has(SYN));
    } else {
      // An out-of-window segment earns an ACK from TIME-WAIT and a reset once the endpoints are
      // unknown again.
      for (bool gone = false; !gone;) {
        co_await sleep_for(250ms);
        EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, ACK, seq + 100000, their)));
        auto answer = co_await next_segment();
        CO_ASSERT(answer);
        gone = answer->header.has(RST);
      }
    }

    // The old stream reads every byte, then the end of the stream.
    std::vector<std::uint8_t> got;
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      auto n = co_await accepted->stream.read_some(buffer);
      CO_ASSERT(n);
      if (*n == 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    std::vector<std::uint8_t> sent(SIZE);
    for (std::size_t i = 0; i < SIZE; ++i) sent[i] = byte_at(i);
    EXPECT_TRUE(got == sent) << "read " << got.size() << " of " << SIZE << " bytes";
    if (ending != Ending::NewSyn) co_return;

    // The new connection on the same endpoints works.
    seq += 100001;
    their = new_syn_ack->header.seq + 1;
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, ACK, seq, their)));
    auto again = co_await acceptor_->next();
    CO_ASSERT(again);
    EXPECT_EQ(again->source, APP);
    EXPECT_EQ(again->destination, REMOTE);
    const std::vector<std::uint8_t> hello = {'a', 'g', 'a', 'i', 'n'};
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, ACK | PSH, seq, their, hello)));
    auto n = co_await again->stream.read_some(buffer);
    CO_ASSERT(n);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)), hello);
    EXPECT_TRUE(co_await again->stream.write_all(hello));
    std::optional<Segment> reply;
    do {
      reply = co_await next_segment();
      CO_ASSERT(reply);
    } while (reply->payload.empty());  // the ACK of the peer's bytes may come first
    EXPECT_EQ(reply->header.seq, their);
    EXPECT_EQ(reply->payload, hello);
  }
};

TEST_P(BridgeFinishedConnection, OldStreamReadsEveryByteThenTheEnd) {
  run([this] { return end_with_unread_bytes(GetParam()); });
}

// Runs the test once for each ending. The lambda turns the parameter into the suffix of the test
// name, which may hold only letters, digits and underscores and has to be unique; a new ending
// needs its own name here.
INSTANTIATE_TEST_SUITE_P(Endings, BridgeFinishedConnection, ::testing::Values(Ending::NewSyn, Ending::TimeWaitRunsOut),
                         [](const auto& info) {
                           return std::string(info.param == Ending::NewSyn ? "NewSyn" : "TimeWaitRunsOut");
                         });

// take() hands the received bytes out in whole blocks, at most as many as asked for and none
// larger than a pooled block, in order, and then the connection's end: end of stream after a FIN,
// a reset after a RST (the bytes that came before it first), in both cases also after bytes the
// stream had no room for when the connection closed.
struct TakeCase {
  const char* name;
  std::size_t bytes;   // sent by the peer in segments of up to 1000 bytes, then its end
  std::size_t blocks;  // asked for per take()
  bool reset;          // the peer ends with RST (else FIN)
  bool take_after_end;  // the first take() only after the end came in
};

class BridgeTake : public BridgeTest, public ::testing::WithParamInterface<TakeCase> {};

TEST_P(BridgeTake, BlocksInOrderThenTheEnd) {
  run([this]() -> asio::awaitable<void> {
    const TakeCase c = GetParam();
    auto established = co_await establish(APP.port);
    CO_ASSERT(established);
    auto& [accepted, theirs] = *established;
    std::uint32_t seq = 101;
    for (std::size_t offset = 0; offset < c.bytes; offset += 1000) {
      std::vector<std::uint8_t> chunk(std::min<std::size_t>(1000, c.bytes - offset));
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = byte_at(offset + i);
      EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, ACK, seq, theirs, chunk)));
      seq += static_cast<std::uint32_t>(chunk.size());
      co_await sleep_for(1ms);  // the runner moves them on as the window opens
    }
    EXPECT_TRUE(co_await inbound_->send(tcp_packet(APP, REMOTE, c.reset ? RST : (FIN | ACK), seq, c.reset ? 0 : theirs)));
    if (c.take_after_end) co_await sleep_for(100ms);  // the runner has taken the end in

    std::vector<std::uint8_t> got;
    std::vector<protocol::PayloadBuffer> blocks(c.blocks);
    Result<std::size_t, boost::system::error_code> taken = 0;
    for (;;) {
      std::fill(blocks.begin(), blocks.end(), protocol::PayloadBuffer());
      taken = co_await accepted.stream.take(blocks);
      if (!taken || *taken == 0) break;
      std::size_t in_blocks = 0;
      for (const auto& block : blocks) {
        EXPECT_LE(block.size(), protocol::PayloadBuffer::POOLED_LEN);
        got.insert(got.end(), block.begin(), block.end());
        in_blocks += block.size();
      }
      EXPECT_EQ(in_blocks, *taken);
    }
    CO_ASSERT(got.size() == c.bytes);
    for (std::size_t i = 0; i < got.size(); ++i) CO_ASSERT(got[i] == byte_at(i));
    if (c.reset) {
      CO_ASSERT(!taken);
      EXPECT_EQ(taken.error(), asio::error::connection_reset);
      const auto give = co_await accepted.stream.give(protocol::PayloadBuffer(std::vector<std::uint8_t>(3, 1)));
      CO_ASSERT(!give);
      EXPECT_EQ(give.error(), asio::error::connection_reset);
    } else {
      CO_ASSERT(taken);
      EXPECT_EQ(*taken, 0u);
      std::array<protocol::PayloadBuffer, 1> none;
      const auto empty = co_await accepted.stream.take(std::span<protocol::PayloadBuffer>());
      EXPECT_TRUE(empty && *empty == 0u);
      const auto again = co_await accepted.stream.take(none);
      EXPECT_TRUE(again && *again == 0u) << "the end stays";
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeTake,
                         ::testing::Values(TakeCase{"OneByteThenFin", 1, 4, false, false},
                                           TakeCase{"PartialBlocksThenFin", 40000, 1, false, false},
                                           TakeCase{"TwoBlocksAtATimeThenFin", 60000, 2, false, false},
                                           TakeCase{"TwoWindowsThenFinAlreadyIn", 2 * 65536, 4, false, true},
                                           TakeCase{"BytesThenReset", 3000, 4, true, false},
                                           TakeCase{"TwoWindowsThenResetAlreadyIn", 2 * 65536, 3, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// give() queues whole blocks, small ones copied; while the peer acknowledges nothing the
// connection's ring and the stream's queue fill up and a give waits; as the peer acknowledges, the
// rest goes, every byte in order, and a give after shutdown() fails.
TEST_F(BridgeTest, GiveWaitsWhileTheRingIsFullThenEveryByteGoesInOrder) {
  run([this]() -> asio::awaitable<void> {
    auto established = co_await establish(APP.port);
    CO_ASSERT(established);
    auto& [accepted, theirs] = *established;
    // Twelve 16 KiB blocks with a small one between them: three windows' worth.
    std::vector<std::size_t> sizes(12, protocol::PayloadBuffer::POOLED_LEN);
    sizes[5] = 100;
    std::size_t total = 0;
    for (std::size_t size : sizes) total += size;
    auto stream = std::make_shared<BridgedTcpStream>(std::move(accepted.stream));
    auto given = std::make_shared<std::atomic<std::size_t>>(0);
    asio::co_spawn(io_, [](std::shared_ptr<BridgedTcpStream> stream, std::vector<std::size_t> sizes,
                           std::shared_ptr<std::atomic<std::size_t>> given) -> asio::awaitable<void> {
      std::size_t offset = 0;
      for (std::size_t size : sizes) {
        auto block = protocol::PayloadBuffer::allocate_for_overwrite(size);
        for (std::size_t i = 0; i < size; ++i) block->data()[i] = byte_at(offset + i);
        offset += size;
        const auto queued = co_await stream->give(std::move(*block));
        if (!queued) co_return;
        ++*given;
      }
      stream->shutdown();
      const auto after = co_await stream->give(protocol::PayloadBuffer(std::vector<std::uint8_t>(1, 1)));
      if (!after && after.error() == asio::error::broken_pipe) ++*given;
    }(stream, sizes, given), asio::detached);

    co_await sleep_for(200ms);  // the peer has acknowledged nothing yet
    EXPECT_LT(given->load(), sizes.size()) << "a give waits while the ring and the queue are full";
    EXPECT_GT(given->load(), 0u);

    auto received = co_await receive_until_fin(101, theirs);
    CO_ASSERT(received);
    const std::vector<std::uint8_t>& got = *received;
    CO_ASSERT(got.size() == total);
    for (std::size_t i = 0; i < total; ++i) CO_ASSERT(got[i] == byte_at(i));
    EXPECT_EQ(given->load(), sizes.size() + 1);
  });
}

}  // namespace
}  // namespace zav::netstack
