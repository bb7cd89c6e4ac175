#include "packet/ipv6_reject.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/byte_order.h"

namespace zav::packet {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t CLIENT[16] = {0xfd, 0x77, 0, 0x77, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr std::uint8_t SERVER[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};

Bytes ipv6_packet(std::uint8_t next_header, const Bytes& payload, const std::uint8_t* source = CLIENT,
                  const std::uint8_t* destination = SERVER) {
  Bytes packet(40, 0);
  packet[0] = 0x60;
  store_be16(&packet[4], static_cast<std::uint16_t>(payload.size()));
  packet[6] = next_header;
  packet[7] = 255;
  std::memcpy(&packet[8], source, 16);
  std::memcpy(&packet[24], destination, 16);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

Bytes udp_payload(std::size_t data_size) {
  Bytes udp(8 + data_size, 0xAB);
  store_be16(&udp[0], 40000);
  store_be16(&udp[2], 53);
  store_be16(&udp[4], static_cast<std::uint16_t>(udp.size()));
  return udp;
}

Bytes tcp_segment(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, std::size_t data_size = 0,
                  std::uint8_t data_offset_words = 5) {
  Bytes tcp(std::size_t{data_offset_words} * 4 + data_size, 0);
  store_be16(&tcp[0], 50000);
  store_be16(&tcp[2], 443);
  store_be32(&tcp[4], seq);
  store_be32(&tcp[8], ack);
  tcp[12] = static_cast<std::uint8_t>(data_offset_words << 4);
  tcp[13] = flags;
  store_be16(&tcp[14], 65535);
  return tcp;
}

// A correct checksum makes the one's-complement sum over pseudo-header and body 0xFFFF.
bool checksum_valid(const Bytes& reply) {
  std::uint64_t sum = 0;
  for (std::size_t i = 8; i < 40; i += 2) sum += load_be16(&reply[i]);
  sum += reply.size() - 40;
  sum += reply[6];
  for (std::size_t i = 40; i < reply.size(); i += 2) {
    sum += i + 1 < reply.size() ? load_be16(&reply[i]) : std::uint32_t{reply[i]} << 8;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

void expect_reply_header(const Bytes& reply, std::uint8_t next_header) {
  ASSERT_GE(reply.size(), 40u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0x60, 0, 0, 0}));
  EXPECT_EQ(load_be16(&reply[4]), reply.size() - 40);
  EXPECT_EQ(reply[6], next_header);
  EXPECT_EQ(reply[7], 64);
  EXPECT_EQ(std::memcmp(&reply[8], SERVER, 16), 0);
  EXPECT_EQ(std::memcmp(&reply[24], CLIENT, 16), 0);
  EXPECT_TRUE(checksum_valid(reply));
}

TEST(Ipv6RejectTest, UdpGetsPortUnreachableQuotingThePacket) {
  struct Case {
    std::size_t udp_data;
    std::size_t reply_size;
  } cases[] = {{20, 40 + 8 + 68}, {1500 - 48, 1280}, {1232 - 48, 1280}, {1232 - 48 + 1, 1280}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.udp_data);
    const Bytes query = ipv6_packet(17, udp_payload(c.udp_data));
    const auto reply = reject_ipv6(query);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), c.reply_size);
    expect_reply_header(*reply, 58);
    EXPECT_EQ((*reply)[40], 1);
    EXPECT_EQ((*reply)[41], 4);
    EXPECT_EQ(Bytes(reply->begin() + 44, reply->begin() + 48), (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(std::equal(reply->begin() + 48, reply->end(), query.begin()));
  }
}

TEST(Ipv6RejectTest, TcpResetSequenceRules) {
  struct Case {
    const char* name;
    std::uint32_t seq, ack;
    std::uint8_t flags;
    std::size_t data;
    std::uint32_t reply_seq, reply_ack;
    std::uint8_t reply_flags;
  } cases[] = {
      {"syn", 1000, 0, 0x02, 0, 0, 1001, 0x14},
      {"ack", 77, 5000, 0x10, 0, 5000, 0, 0x04},
      {"syn wraps", 0xFFFFFFFF, 0, 0x02, 0, 0, 0, 0x14},
      {"data without ack", 100, 0, 0x08, 10, 0, 110, 0x14},
      {"data wraps", 0xFFFFFFFA, 0, 0x00, 10, 0, 4, 0x14},
      {"syn ack", 9, 123, 0x12, 0, 123, 0, 0x04},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = reject_ipv6(ipv6_packet(6, tcp_segment(c.seq, c.ack, c.flags, c.data)));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 60u);
    expect_reply_header(*reply, 6);
    const std::uint8_t* tcp = &(*reply)[40];
    EXPECT_EQ(load_be16(tcp), 443);
    EXPECT_EQ(load_be16(tcp + 2), 50000);
    EXPECT_EQ(load_be32(tcp + 4), c.reply_seq);
    EXPECT_EQ(load_be32(tcp + 8), c.reply_ack);
    EXPECT_EQ(tcp[12], 0x50);
    EXPECT_EQ(tcp[13], c.reply_flags);
    EXPECT_EQ(load_be16(tcp + 14), 0);
    EXPECT_EQ(load_be16(tcp + 18), 0);
  }
}

TEST(Ipv6RejectTest, DataLengthCountsPastTheOptions) {
  const auto reply = reject_ipv6(ipv6_packet(6, tcp_segment(1000, 0, 0x02, 5, 8)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(load_be32(&(*reply)[48]), 1006u);
}

TEST(Ipv6RejectTest, PacketsWithoutAnswer) {
  constexpr std::uint8_t UNSPECIFIED[16] = {};
  constexpr std::uint8_t ALL_NODES[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Bytes echo_request = {128, 0, 0, 0, 0, 1, 0, 1};
  Bytes truncated = ipv6_packet(17, udp_payload(20));
  store_be16(&truncated[4], 29 + 8);
  Bytes bad_offset = tcp_segment(1, 0, 0x02);
  bad_offset[12] = 0x60;  // 24 bytes of header in a 20-byte segment

  struct Case {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"to multicast", ipv6_packet(17, udp_payload(4), CLIENT, ALL_NODES)},
      {"from unspecified", ipv6_packet(6, tcp_segment(1, 0, 0x02), UNSPECIFIED)},
      {"icmpv6 echo", ipv6_packet(58, echo_request)},
      {"payload length beyond packet", truncated},
      {"shorter than header", Bytes(39, 0x60)},
      {"tcp with rst", ipv6_packet(6, tcp_segment(1, 2, 0x14))},
      {"tcp shorter than header", ipv6_packet(6, Bytes(19, 0))},
      {"tcp data offset beyond payload", ipv6_packet(6, bad_offset)},
      {"extension header first", ipv6_packet(0, udp_payload(4))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(reject_ipv6(c.packet));
  }
}

TEST(Ipv6RejectTest, TrailingBytesBeyondPayloadLengthAreQuotedButNotCounted) {
  Bytes query = ipv6_packet(6, tcp_segment(1000, 0, 0x02));
  query.resize(query.size() + 6, 0);
  const auto reply = reject_ipv6(query);
  ASSERT_TRUE(reply);
  EXPECT_EQ(load_be32(&(*reply)[48]), 1001u);
}

}  // namespace
}  // namespace zav::packet
