#include "packet/ipv6_reject.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "netstack/checksum.h"
#include "netstack/ip.h"

namespace zav::packet {
namespace {

using netstack::kIpv6HeaderSize;
constexpr std::size_t kTcpHeaderSize = 20;
constexpr std::size_t kIcmpv6HeaderSize = 8;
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

// A reply to `offending` from its destination to its source: the IPv6 header, then room for
// `body_size` bytes of upper-layer data.
struct Reply {
  netstack::IpAddress source;
  netstack::IpAddress destination;
  std::uint8_t protocol;
  std::vector<std::uint8_t> packet;
};

Reply start_reply(std::span<const std::uint8_t> offending, std::uint8_t protocol, std::size_t body_size) {
  Reply reply{netstack::IpAddress::v6_from(&offending[kDestinationOffset]),
              netstack::IpAddress::v6_from(&offending[kSourceOffset]), protocol,
              std::vector<std::uint8_t>(kIpv6HeaderSize + body_size, 0)};
  netstack::write_ip_header(reply.packet.data(), reply.source, reply.destination, protocol, body_size,
                            kReplyHopLimit);
  return reply;
}

// The upper layer's checksum over the pseudo-header and the bytes after the IPv6 header, stored at
// `checksum_offset` within them.
std::vector<std::uint8_t> finish_reply(Reply reply, std::size_t checksum_offset) {
  const auto body = std::span<const std::uint8_t>(reply.packet).subspan(kIpv6HeaderSize);
  netstack::ChecksumAccumulator checksum;
  netstack::add_pseudo_header(checksum, reply.source, reply.destination, reply.protocol, body.size());
  checksum.add(body);
  store_be16(&reply.packet[kIpv6HeaderSize + checksum_offset], checksum.finish());
  return std::move(reply.packet);
}

std::vector<std::uint8_t> port_unreachable(std::span<const std::uint8_t> offending) {
  const std::size_t quoted = std::min(offending.size(), kMaxQuotedBytes);
  auto reply = start_reply(offending, netstack::kProtocolIcmpv6, kIcmpv6HeaderSize + quoted);
  std::uint8_t* icmp = &reply.packet[kIpv6HeaderSize];
  icmp[0] = kIcmpv6DestinationUnreachable;
  icmp[1] = kIcmpv6PortUnreachable;
  std::memcpy(icmp + kIcmpv6HeaderSize, offending.data(), quoted);
  return finish_reply(std::move(reply), 2);
}

std::optional<std::vector<std::uint8_t>> tcp_reset(std::span<const std::uint8_t> offending,
                                                   std::size_t payload_length) {
  if (payload_length < kTcpHeaderSize) return std::nullopt;
  const std::uint8_t* segment = &offending[kIpv6HeaderSize];
  const std::uint8_t flags = segment[13];
  const std::size_t header_size = static_cast<std::size_t>(segment[12] >> 4) * 4;
  if ((flags & kTcpFlagRst) != 0 || header_size > payload_length) return std::nullopt;

  auto reply = start_reply(offending, netstack::kProtocolTcp, kTcpHeaderSize);
  std::uint8_t* tcp = &reply.packet[kIpv6HeaderSize];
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
  return finish_reply(std::move(reply), 16);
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
    case netstack::kProtocolUdp:
      return port_unreachable(packet);
    case netstack::kProtocolTcp:
      return tcp_reset(packet, payload_length);
    default:
      return std::nullopt;
  }
}

}  // namespace zav::packet
