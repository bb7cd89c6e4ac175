// IPv4 fragment reassembly on a fake clock: orders, duplicates and overlaps, the size limit, the
// time-out and the bounds on datagrams and memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "ipv4_fragments.h"
#include "netstack/ip.h"
#include "netstack/reassembly.h"
#include "netstack/udp_wire.h"

namespace zav::netstack {
namespace {

using namespace std::chrono_literals;
using Instant = Ipv4Reassembler::Instant;
using test::cut;
using test::fragment;
using test::Piece;

const SocketAddress APP{IpAddress::v4(10, 77, 77, 2), 40000};
const SocketAddress REMOTE{IpAddress::v4(93, 184, 216, 34), 53};
const Instant START{};

// A UDP/IPv4 packet whose datagram may be fragmented (DF clear) with this identification. The
// payload bytes all differ from their neighbours, so a piece put in the wrong place shows.
Packet datagram(std::size_t payload_size, std::uint16_t identification = 0x1234) {
  std::vector<std::uint8_t> payload(payload_size);
  for (std::size_t i = 0; i < payload_size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Packet packet;
  EXPECT_TRUE(build_udp_packet(packet, APP, REMOTE, payload));
  return test::fragmentable(std::move(packet), identification);
}

std::optional<Packet> feed(Ipv4Reassembler& reassembler, const Packet& packet, Instant now) {
  auto ip = parse_ip_packet(packet);
  EXPECT_TRUE(ip);
  EXPECT_TRUE(ip->fragment);
  return reassembler.add(packet, *ip, now);
}

TEST(Ipv4Reassembly, FragmentsInAnyOrderGiveTheDatagramOrNothing) {
  const Packet whole = datagram(4000);  // 4008 IP payload bytes: pieces at 0, 1256, 2512, 3768
  const auto p = cut(whole);
  ASSERT_EQ(p.size(), 4u);
  struct Case {
    const char* name;
    std::vector<Piece> order;
    bool completes;  // on the last piece, never before
    std::uint64_t refused = 0;
  };
  const Case cases[] = {
      {"in order", {p[0], p[1], p[2], p[3]}, true},
      {"reversed", {p[3], p[2], p[1], p[0]}, true},
      {"shuffled", {p[2], p[0], p[3], p[1]}, true},
      {"every piece twice", {p[1], p[1], p[3], p[0], p[3], p[0], p[2]}, true},
      {"resent at other boundaries", {p[0], {1000, 2000}, {16, 8}, p[3], p[1], p[2]}, true},
      {"a piece spanning held ones", {p[1], {8, 3992}, p[3], p[0]}, true},
      {"middle missing", {p[0], p[1], p[3], p[0], p[3]}, false},
      {"first missing", {p[1], p[2], p[3]}, false},
      {"overlap with other bytes", {p[0], p[1], {1256, 1256, -1, true}, p[2], p[3]}, false, 1},
      {"two different ends", {p[3], {1256, 1256, 0}, p[0], p[1], p[2]}, false, 1},
      {"bytes past the end", {p[3], {3768, 248, 1}}, false, 1},
      {"odd-sized middle piece", {p[0], {1256, 1255, 1}}, false, 1},
  };
  for (const std::size_t headroom : {std::size_t{0}, std::size_t{10}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", headroom " + std::to_string(headroom));
      Ipv4Reassembler reassembler(headroom);
      std::optional<Packet> result;
      for (std::size_t i = 0; i < c.order.size(); ++i) {
        result = feed(reassembler, fragment(whole, c.order[i]), START);
        if (i + 1 < c.order.size()) {
          ASSERT_FALSE(result) << "completed early, at piece " << i;
        }
      }
      EXPECT_EQ(reassembler.counters().refused, c.refused);
      if (!c.completes) {
        EXPECT_FALSE(result);
        continue;
      }
      ASSERT_TRUE(result);
      EXPECT_EQ(reassembler.pending(), 0u);
      EXPECT_EQ(reassembler.buffered_bytes(), 0u);
      ASSERT_EQ(result->size(), headroom + whole.size());
      EXPECT_TRUE(std::all_of(result->begin(), result->begin() + headroom, [](auto b) { return b == 0; }));
      // Byte for byte the datagram before it was cut: length, flags, offset and checksum included.
      const std::span<const std::uint8_t> ip(result->data() + headroom, result->size() - headroom);
      EXPECT_TRUE(std::equal(ip.begin(), ip.end(), whole.begin(), whole.end()));
      auto parsed = parse_ip_packet(ip);
      ASSERT_TRUE(parsed);
      EXPECT_FALSE(parsed->fragment);
      EXPECT_EQ(parse_udp_datagram(*parsed)->payload.size(), 4000u);
    }
  }
}

TEST(Ipv4Reassembly, DatagramsAreKeptApartByTheirKey) {
  const Packet a = datagram(2000, 1);
  Packet b = datagram(2000, 1);  // same identification, other protocol: another datagram
  Packet c = datagram(2000, 2);
  b[9] = 200;
  test::fix_header_checksum(b);
  Ipv4Reassembler reassembler;
  const auto pa = cut(a, 1024);
  EXPECT_FALSE(feed(reassembler, fragment(a, pa[0]), START));
  EXPECT_FALSE(feed(reassembler, fragment(b, pa[1]), START));
  EXPECT_FALSE(feed(reassembler, fragment(c, pa[1]), START));
  EXPECT_EQ(reassembler.pending(), 3u);
  auto whole = feed(reassembler, fragment(a, pa[1]), START);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, a);
  EXPECT_EQ(reassembler.pending(), 2u);
}

TEST(Ipv4Reassembly, TotalSizeIsBoundedBy65535) {
  struct Case {
    std::size_t last_offset;
    std::size_t last_size;
    bool completes;
    std::uint64_t refused;
  };
  // Payload ends at 65515 at most: 20 header bytes more make 65535. At the largest offset the
  // piece before the last one already ends past that, and is refused as well.
  const Case cases[] = {{65504, 11, true, 0}, {65504, 12, false, 1}, {65528, 8, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_offset + c.last_size);
    Packet whole(IPV4_HEADER_SIZE + c.last_offset + c.last_size, 0);
    whole[0] = 0x45;
    whole[9] = PROTOCOL_UDP;
    store_be16(&whole[4], 9);
    std::copy_n(APP.address.data(), 4, &whole[12]);
    std::copy_n(REMOTE.address.data(), 4, &whole[16]);
    for (std::size_t i = IPV4_HEADER_SIZE; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i);
    Ipv4Reassembler reassembler;
    // The last piece first: the refusal does not depend on the other pieces being there.
    EXPECT_FALSE(feed(reassembler, fragment(whole, {c.last_offset, c.last_size, 0}), START));
    std::optional<Packet> result;
    for (std::size_t offset = 0; offset < c.last_offset; offset += 8192) {
      result = feed(reassembler, fragment(whole, {offset, std::min<std::size_t>(8192, c.last_offset - offset), 1}), START);
    }
    EXPECT_EQ(result.has_value(), c.completes);
    EXPECT_EQ(reassembler.counters().refused, c.refused);
    if (c.completes) {
      ASSERT_EQ(result->size(), MAX_IP_PACKET_SIZE);
      EXPECT_EQ(load_be16(&(*result)[2]), MAX_IP_PACKET_SIZE);
      EXPECT_TRUE(parse_ip_packet(*result));
      EXPECT_TRUE(std::equal(result->begin() + IPV4_HEADER_SIZE, result->end(), whole.begin() + IPV4_HEADER_SIZE));
    } else {
      EXPECT_LE(reassembler.buffered_bytes(), MAX_IP_PACKET_SIZE);
    }
  }
}

TEST(Ipv4Reassembly, PartialDatagramTimesOutFromItsFirstFragment) {
  const Packet whole = datagram(4000);
  const auto p = cut(whole);
  for (const auto& [late, completes] : {std::pair{29s, true}, std::pair{30s, false}}) {
    SCOPED_TRACE(late.count());
    Ipv4Reassembler reassembler;
    EXPECT_FALSE(feed(reassembler, fragment(whole, p[0]), START));
    EXPECT_FALSE(feed(reassembler, fragment(whole, p[1]), START + 20s));  // does not extend the life
    EXPECT_FALSE(feed(reassembler, fragment(whole, p[2]), START + 25s));
    auto result = feed(reassembler, fragment(whole, p[3]), START + late);
    EXPECT_EQ(result.has_value(), completes);
    EXPECT_EQ(reassembler.counters().timed_out, completes ? 0u : 1u);
    // A late piece starts over: alone, it holds only itself.
    EXPECT_EQ(reassembler.pending(), completes ? 0u : 1u);
  }
}

TEST(Ipv4Reassembly, LimitsEvictTheOldestAndBoundMemory) {
  struct Case {
    const char* name;
    ReassemblyLimits limits;
    std::size_t piece_offset;  // each datagram's one piece (one of cut()'s) lands here
  };
  ReassemblyLimits small_budget;
  small_budget.max_buffered_bytes = 100'000;
  const Case cases[] = {
      {"datagram count", {}, 0},
      {"memory, pieces far in", {}, 48 * 1256},
      {"memory, small budget", small_budget, 24 * 1256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ipv4Reassembler reassembler(0, c.limits);
    // A flood of datagrams that never complete, each holding one piece.
    for (std::uint16_t id = 0; id < 500; ++id) {
      const Packet whole = datagram(c.piece_offset + 4000, id);
      EXPECT_FALSE(feed(reassembler, fragment(whole, {c.piece_offset, 1256}), START + std::chrono::milliseconds(id)));
      ASSERT_LE(reassembler.pending(), c.limits.max_datagrams);
      ASSERT_LE(reassembler.buffered_bytes(), c.limits.max_buffered_bytes);
    }
    EXPECT_GT(reassembler.counters().evicted, 0u);
    // The newest survive, the oldest are gone: completing id 0 takes all its pieces again.
    const Packet newest = datagram(c.piece_offset + 4000, 499);
    std::optional<Packet> result;
    for (const Piece& piece : cut(newest)) {
      if (piece.offset != c.piece_offset) result = feed(reassembler, fragment(newest, piece), START + 1s);
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, newest);
    const Packet oldest = datagram(c.piece_offset + 4000, 0);
    const auto pieces = cut(oldest);
    for (const Piece& piece : pieces) {
      if (piece.offset != c.piece_offset) result = feed(reassembler, fragment(oldest, piece), START + 1s);
    }
    EXPECT_FALSE(result);
  }
}

TEST(Ipv4Reassembly, TinyScatteredPiecesAreRefused) {
  const Packet whole = datagram(8 * 400);
  Ipv4Reassembler reassembler;
  // Every other 8-byte piece: each one is a range of its own.
  for (std::size_t offset = 0; offset < 8 * 400; offset += 16) feed(reassembler, fragment(whole, {offset, 8}), START);
  EXPECT_EQ(reassembler.counters().refused, 1u);
  EXPECT_LE(reassembler.buffered_bytes(), 8u * 400 * 2);
}

}  // namespace
}  // namespace zav::netstack
