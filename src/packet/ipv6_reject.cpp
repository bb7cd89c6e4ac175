#include "packet/ipv6_reject.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"

namespace zav::packet {
namespace {

constexpr std::size_t kIpv6HeaderSize = 40;
constexpr std::size_t kTcpHeaderSize = 20;
constexpr std::size_t kIcmpv6HeaderSize = 8;
constexpr std::uint8_t kNextHeaderTcp = 6;
constexpr std::uint8_t kNextHeaderUdp = 17;
constexpr std::uint8_t kNextHeaderIcmpv6 = 58;
constexpr std::uint8_t kIcmpv6DestinationUnreachable = 1;
constexpr std::uint8_t kIcmpv6PortUnreachable = 4;
constexpr std::uint8_t kTcpFlagSyn = 0x02;
constexpr std::uint8_t kTcpFlagRst = 0x04;
constexpr std::uint8_t kTcpFlagAck = 0x10;

// Offsets in the fixed IPv6 header.
constexpr std::size_t kPayloadLengthOffset = 4;
constexpr std::size_t kNextHeaderOffset = 6;
constexpr std::size_t kSourceOffset = 8;
constexpr std::size_t kDestinationOffset = 24;
constexpr std::size_t kAddressSize = 16;

// Writes the reply's IPv6 header with source and destination swapped and leaves room for `body_size`
// bytes of upper-layer data after it.
std::vector<std::uint8_t> start_reply(std::span<const std::uint8_t> offending, std::uint8_t next_header,
                                      std::size_t body_size) {
  std::vector<std::uint8_t> reply(kIpv6HeaderSize + body_size, 0);
  reply[0] = 0x60;
  store_be16(&reply[kPayloadLengthOffset], static_cast<std::uint16_t>(body_size));
  reply[kNextHeaderOffset] = next_header;
  reply[7] = kReplyHopLimit;
  std::memcpy(&reply[kSourceOffset], &offending[kDestinationOffset], kAddressSize);
  std::memcpy(&reply[kDestinationOffset], &offending[kSourceOffset], kAddressSize);
  return reply;
}

std::uint32_t add_words(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += load_be16(&bytes[i]);
  if (i < bytes.size()) sum += std::uint32_t{bytes[i]} << 8;
  return sum;
}

// The Internet checksum over the pseudo-header (addresses, 32-bit length, next header) and the
// upper-layer bytes after the reply's IPv6 header, stored at `checksum_offset` within them.
void fill_checksum(std::vector<std::uint8_t>& reply, std::size_t checksum_offset) {
  const std::span<const std::uint8_t> whole(reply);
  const auto body = whole.subspan(kIpv6HeaderSize);
  std::uint32_t sum = add_words(0, whole.subspan(kSourceOffset, 2 * kAddressSize));
  const auto length = static_cast<std::uint32_t>(body.size());
  sum += (length >> 16) + (length & 0xFFFF);
  sum += reply[kNextHeaderOffset];
  sum = add_words(sum, body);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  store_be16(&reply[kIpv6HeaderSize + checksum_offset], static_cast<std::uint16_t>(~sum));
}

std::vector<std::uint8_t> port_unreachable(std::span<const std::uint8_t> offending) {
  const std::size_t quoted = std::min(offending.size(), kMaxQuotedBytes);
  auto reply = start_reply(offending, kNextHeaderIcmpv6, kIcmpv6HeaderSize + quoted);
  std::uint8_t* icmp = &reply[kIpv6HeaderSize];
  icmp[0] = kIcmpv6DestinationUnreachable;
  icmp[1] = kIcmpv6PortUnreachable;
  std::memcpy(icmp + kIcmpv6HeaderSize, offending.data(), quoted);
  fill_checksum(reply, 2);
  return reply;
}

std::optional<std::vector<std::uint8_t>> tcp_reset(std::span<const std::uint8_t> offending,
                                                   std::size_t payload_length) {
  if (payload_length < kTcpHeaderSize) return std::nullopt;
  const std::uint8_t* segment = &offending[kIpv6HeaderSize];
  const std::uint8_t flags = segment[13];
  const std::size_t header_size = static_cast<std::size_t>(segment[12] >> 4) * 4;
  if ((flags & kTcpFlagRst) != 0 || header_size > payload_length) return std::nullopt;

  auto reply = start_reply(offending, kNextHeaderTcp, kTcpHeaderSize);
  std::uint8_t* tcp = &reply[kIpv6HeaderSize];
  std::memcpy(tcp, segment + 2, 2);  // source port = their destination port
  std::memcpy(tcp + 2, segment, 2);  // destination port = their source port
  if ((flags & kTcpFlagAck) != 0) {
    store_be32(tcp + 4, load_be32(segment + 8));
    tcp[13] = kTcpFlagRst;
  } else {
    // Unsigned arithmetic wraps modulo 2^32 as sequence numbers do.
    const auto data_length = static_cast<std::uint32_t>(payload_length - header_size);
    const std::uint32_t syn = (flags & kTcpFlagSyn) != 0 ? 1 : 0;
    store_be32(tcp + 8, load_be32(segment + 4) + data_length + syn);
    tcp[13] = kTcpFlagRst | kTcpFlagAck;
  }
  tcp[12] = 0x50;
  fill_checksum(reply, 16);
  return reply;
}

bool is_unspecified(const std::uint8_t* address) {
  return std::all_of(address, address + kAddressSize, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<std::vector<std::uint8_t>> reject_ipv6(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpv6HeaderSize) return std::nullopt;
  const std::size_t payload_length = load_be16(&packet[kPayloadLengthOffset]);
  if (payload_length + kIpv6HeaderSize > packet.size()) return std::nullopt;
  if (is_unspecified(&packet[kSourceOffset]) || packet[kDestinationOffset] == 0xFF) return std::nullopt;

  switch (packet[kNextHeaderOffset]) {
    case kNextHeaderUdp:
      return port_unreachable(packet);
    case kNextHeaderTcp:
      return tcp_reset(packet, payload_length);
    default:
      return std::nullopt;
  }
}

}  // namespace zav::packet
