#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/byte_order.h"
#include "netstack/checksum.h"
#include "netstack/icmp.h"
#include "netstack/ip.h"
#include "netstack/tcp_wire.h"
#include "netstack/udp_wire.h"

namespace zav::netstack {
namespace {

std::uint16_t reference_checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t word = std::uint32_t{bytes[i]} << 8;
    if (i + 1 < bytes.size()) word |= bytes[i + 1];
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

TEST(Checksum, MatchesRfc1071ExampleAndAReferenceOverManyLengths) {
  const std::uint8_t example[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(internet_checksum(example), 0x220d);

  std::mt19937 random(7);
  std::vector<std::uint8_t> bytes(3000);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  for (std::size_t size : {0u, 1u, 2u, 3u, 7u, 8u, 15u, 16u, 17u, 31u, 1500u, 2999u}) {
    for (std::size_t start : {0u, 1u}) {  // unaligned starts too
      std::span<const std::uint8_t> part(bytes.data() + start, size);
      EXPECT_EQ(internet_checksum(part), reference_checksum(part)) << size << " at " << start;
    }
  }
  // Accumulating in even-sized pieces gives the same result as one pass.
  ChecksumAccumulator acc;
  acc.add({bytes.data(), 100});
  acc.add({bytes.data() + 100, 901});
  EXPECT_EQ(acc.finish(), reference_checksum({bytes.data(), 1001}));
}

Packet tcp_packet(const SocketAddress& from, const SocketAddress& to, std::size_t payload = 10) {
  TcpHeader h;
  h.source_port = from.port;
  h.destination_port = to.port;
  h.seq = 0x01020304;
  h.ack = 0x0a0b0c0d;
  h.flags = tcp_flags::SYN;
  h.window = 4321;
  h.mss = 1400;
  h.window_scale = 7;
  std::vector<std::uint8_t> data(payload, 0x5a);
  Packet packet;
  build_tcp_packet(packet, from, to, h, data);
  return packet;
}

const SocketAddress V4_A{IpAddress::v4(10, 0, 0, 2), 40000};
const SocketAddress V4_B{IpAddress::v4(93, 184, 216, 34), 443};

SocketAddress v6(std::uint8_t last, std::uint16_t port) {
  std::uint8_t bytes[16] = {0x20, 0x01, 0x0d, 0xb8};
  bytes[15] = last;
  return {IpAddress::v6_from(bytes), port};
}

TEST(IpPacket, Ipv4RoundTripAndEveryTruncationFails) {
  Packet packet = tcp_packet(V4_A, V4_B);
  auto ip = parse_ip_packet(packet);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->family, IpFamily::V4);
  EXPECT_EQ(ip->source, V4_A.address);
  EXPECT_EQ(ip->destination, V4_B.address);
  EXPECT_EQ(ip->protocol, PROTOCOL_TCP);
  EXPECT_FALSE(ip->fragment);
  EXPECT_EQ(ip->payload.size(), packet.size() - 20);
  for (std::size_t size = 0; size < packet.size(); ++size) {
    EXPECT_FALSE(parse_ip_packet(std::span(packet).first(size))) << size;
  }
  // Trailing bytes beyond the total length are ignored.
  Packet padded = packet;
  padded.push_back(0);
  ASSERT_TRUE(parse_ip_packet(padded));
  EXPECT_EQ(parse_ip_packet(padded)->payload.size(), packet.size() - 20);
}

TEST(IpPacket, Ipv4HeaderFaults) {
  Packet good = tcp_packet(V4_A, V4_B);
  struct Case {
    const char* name;
    void (*mutate)(Packet&);
    IpParseError error;
  };
  const Case cases[] = {
      {"checksum", [](Packet& p) { p[10] ^= 1; }, IpParseError::BadChecksum},
      {"ihl below 5", [](Packet& p) { p[0] = 0x44; }, IpParseError::BadHeaderLength},
      {"total above size", [](Packet& p) { store_be16(&p[2], static_cast<std::uint16_t>(p.size() + 1)); },
       IpParseError::BadTotalLength},
      {"total below header", [](Packet& p) { store_be16(&p[2], 19); }, IpParseError::BadTotalLength},
      {"version 5", [](Packet& p) { p[0] = 0x55; }, IpParseError::UnknownVersion},
  };
  for (const Case& c : cases) {
    Packet p = good;
    c.mutate(p);
    auto ip = parse_ip_packet(p);
    ASSERT_FALSE(ip) << c.name;
    EXPECT_EQ(ip.error(), c.error) << c.name;
  }
  Packet fragment = good;
  store_be16(&fragment[6], 0x2000);  // more fragments
  store_be16(&fragment[10], 0);
  store_be16(&fragment[10], internet_checksum({fragment.data(), 20}));
  ASSERT_TRUE(parse_ip_packet(fragment));
  EXPECT_TRUE(parse_ip_packet(fragment)->fragment);
}

TEST(IpPacket, Ipv6WithExtensionHeaders) {
  Packet packet = tcp_packet(v6(1, 1000), v6(2, 80));
  auto ip = parse_ip_packet(packet);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->family, IpFamily::V6);
  EXPECT_EQ(ip->protocol, PROTOCOL_TCP);
  EXPECT_EQ(ip->hop_limit, 64);
  // Insert a hop-by-hop options header (8 bytes) in front of TCP.
  Packet with_ext(packet.begin(), packet.begin() + 40);
  with_ext[6] = 0;
  const std::uint8_t hop_by_hop[8] = {PROTOCOL_TCP, 0, 1, 4, 0, 0, 0, 0};
  with_ext.insert(with_ext.end(), hop_by_hop, hop_by_hop + 8);
  with_ext.insert(with_ext.end(), packet.begin() + 40, packet.end());
  store_be16(&with_ext[4], static_cast<std::uint16_t>(with_ext.size() - 40));
  auto parsed = parse_ip_packet(with_ext);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->protocol, PROTOCOL_TCP);
  EXPECT_EQ(parsed->payload.size(), packet.size() - 40);
  ASSERT_TRUE(parse_tcp_segment(*parsed));
  // Payload length beyond the buffer.
  store_be16(&with_ext[4], static_cast<std::uint16_t>(with_ext.size()));
  EXPECT_EQ(parse_ip_packet(with_ext).error(), IpParseError::BadTotalLength);
}

TEST(TcpWire, RoundTripWithOptionsAndFaults) {
  for (auto [from, to] : {std::pair{V4_A, V4_B}, std::pair{v6(1, 1000), v6(2, 80)}}) {
    Packet packet = tcp_packet(from, to, 11);
    auto ip = parse_ip_packet(packet);
    ASSERT_TRUE(ip);
    auto segment = parse_tcp_segment(*ip);
    ASSERT_TRUE(segment);
    const TcpHeader& h = segment->header;
    EXPECT_EQ(h.source_port, from.port);
    EXPECT_EQ(h.destination_port, to.port);
    EXPECT_EQ(h.seq, 0x01020304u);
    EXPECT_EQ(h.ack, 0x0a0b0c0du);
    EXPECT_EQ(h.window, 4321);
    EXPECT_EQ(h.mss, 1400);
    EXPECT_EQ(h.window_scale, 7);
    EXPECT_EQ(segment->payload.size(), 11u);

    Packet corrupt = packet;
    corrupt.back() ^= 0x40;
    EXPECT_EQ(parse_tcp_segment(*parse_ip_packet(corrupt)).error(), TcpParseError::BadChecksum);
  }
  Packet packet = tcp_packet(V4_A, V4_B, 0);
  packet[20 + 12] = 0xf0;  // data offset 60 > segment
  EXPECT_EQ(parse_tcp_segment(*parse_ip_packet(packet)).error(), TcpParseError::BadDataOffset);
}

TEST(UdpWire, BuildsChecksummedPacketsWithHopLimit20) {
  const std::uint8_t payload[] = {1, 2, 3, 4, 5};
  for (auto [from, to] : {std::pair{V4_A, V4_B}, std::pair{v6(1, 53), v6(2, 5353)}}) {
    Packet packet;
    ASSERT_TRUE(build_udp_packet(packet, from, to, payload));
    auto ip = parse_ip_packet(packet);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->hop_limit, 20);
    EXPECT_EQ(ip->protocol, PROTOCOL_UDP);
    ChecksumAccumulator acc;
    add_pseudo_header(acc, from.address, to.address, PROTOCOL_UDP, ip->payload.size());
    acc.add(ip->payload);
    EXPECT_TRUE(acc.verifies());
    auto datagram = parse_udp_datagram(*ip);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->source_port, from.port);
    EXPECT_EQ(datagram->destination_port, to.port);
    EXPECT_TRUE(std::equal(datagram->payload.begin(), datagram->payload.end(), payload, payload + 5));
  }
  Packet packet;
  auto mismatch = build_udp_packet(packet, V4_A, v6(2, 53), payload);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(to_string(mismatch.error()), "src or destination type unmatch");
  std::vector<std::uint8_t> huge(65535 - 20 - 8 + 1);
  EXPECT_EQ(build_udp_packet(packet, V4_A, V4_B, huge).error(), UdpBuildError::TooLarge);
}

TEST(UdpWire, LengthFieldIsChecked) {
  Packet packet;
  const std::uint8_t payload[] = {9, 9, 9};
  ASSERT_TRUE(build_udp_packet(packet, V4_A, V4_B, payload));
  struct Case {
    std::uint16_t length;
    bool ok;
    std::size_t payload;
  };
  for (Case c : {Case{7, false, 0}, Case{12, false, 0}, Case{8, true, 0}, Case{10, true, 2}, Case{11, true, 3}}) {
    Packet p = packet;
    store_be16(&p[24], c.length);
    auto datagram = parse_udp_datagram(*parse_ip_packet(p));
    EXPECT_EQ(datagram.has_value(), c.ok) << c.length;
    if (datagram) {
      EXPECT_EQ(datagram->payload.size(), c.payload);
    }
  }
}

TEST(Icmp, AnswersEchoRequestsOfBothFamilies) {
  for (auto [from, to] : {std::pair{V4_A, V4_B}, std::pair{v6(1, 0), v6(2, 0)}}) {
    const bool v4 = from.address.family == IpFamily::V4;
    std::uint8_t icmp[12] = {static_cast<std::uint8_t>(v4 ? 8 : 128), 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
    ChecksumAccumulator acc;
    if (!v4) add_pseudo_header(acc, from.address, to.address, PROTOCOL_ICMPV6, sizeof icmp);
    acc.add(icmp);
    store_be16(icmp + 2, acc.finish());
    Packet request(ip_header_size(from.address.family) + sizeof icmp);
    write_ip_header(request.data(), from.address, to.address, v4 ? PROTOCOL_ICMP : PROTOCOL_ICMPV6, sizeof icmp, 64);
    std::memcpy(request.data() + ip_header_size(from.address.family), icmp, sizeof icmp);

    Packet reply;
    ASSERT_TRUE(build_echo_reply(*parse_ip_packet(request), reply));
    auto ip = parse_ip_packet(reply);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->source, to.address);
    EXPECT_EQ(ip->destination, from.address);
    EXPECT_EQ(ip->payload[0], v4 ? 0 : 129);
    EXPECT_TRUE(std::equal(ip->payload.begin() + 4, ip->payload.end(), icmp + 4));
    ChecksumAccumulator check;
    if (!v4) add_pseudo_header(check, to.address, from.address, PROTOCOL_ICMPV6, ip->payload.size());
    check.add(ip->payload);
    EXPECT_TRUE(check.verifies());

    request.back() ^= 1;  // bad checksum: no answer
    EXPECT_FALSE(build_echo_reply(*parse_ip_packet(request), reply));
  }
}

TEST(Address, FilterRejectsUnusableAddresses) {
  std::uint8_t any6[16] = {};
  std::uint8_t multicast6[16] = {0xff, 0x02};
  multicast6[15] = 1;
  std::uint8_t loopback6[16] = {};
  loopback6[15] = 1;
  struct Case {
    IpAddress address;
    bool usable;
  };
  for (const Case& c : {Case{IpAddress::v4(0, 0, 0, 0), false}, Case{IpAddress::v4(255, 255, 255, 255), false},
                        Case{IpAddress::v4(224, 0, 0, 1), false}, Case{IpAddress::v4(239, 255, 255, 250), false},
                        Case{IpAddress::v4(10, 0, 0, 1), true}, Case{IpAddress::v4(240, 0, 0, 1), true},
                        Case{IpAddress::v6_from(any6), false}, Case{IpAddress::v6_from(multicast6), false},
                        Case{IpAddress::v6_from(loopback6), true}}) {
    EXPECT_EQ(address_usable(c.address), c.usable) << c.address.to_string();
  }
}

}  // namespace
}  // namespace zav::netstack
