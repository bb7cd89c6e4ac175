#include "packet/ipv6_reject.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "netstack/checksum.h"
#include "netstack/ip.h"
#include "netstack/tcp_wire.h"

namespace zav::packet {
namespace {

using netstack::IPV6_HEADER_SIZE;
using netstack::TCP_HEADER_SIZE;
namespace tcp_flags = netstack::tcp_flags;
constexpr std::size_t ICMPV6_HEADER_SIZE = 8;
constexpr std::uint8_t ICMPV6_DESTINATION_UNREACHABLE = 1;
constexpr std::uint8_t ICMPV6_PORT_UNREACHABLE = 4;

// Offsets in the fixed IPv6 header.
constexpr std::size_t PAYLOAD_LENGTH_OFFSET = 4;
constexpr std::size_t NEXT_HEADER_OFFSET = 6;
constexpr std::size_t SOURCE_OFFSET = 8;
constexpr std::size_t DESTINATION_OFFSET = 24;
constexpr std::size_t ADDRESS_SIZE = 16;

// A reply to `offending` from its destination to its source: the IPv6 header, then room for
// `body_size` bytes of upper-layer data.
struct Reply {
  netstack::IpAddress source;
  netstack::IpAddress destination;
  std::uint8_t protocol;
  std::vector<std::uint8_t> packet;
};

Reply start_reply(std::span<const std::uint8_t> offending, std::uint8_t protocol, std::size_t body_size) {
  Reply reply{netstack::IpAddress::v6_from(&offending[DESTINATION_OFFSET]),
              netstack::IpAddress::v6_from(&offending[SOURCE_OFFSET]), protocol,
              std::vector<std::uint8_t>(IPV6_HEADER_SIZE + body_size, 0)};
  netstack::write_ip_header(reply.packet.data(), reply.source, reply.destination, protocol, body_size,
                            REPLY_HOP_LIMIT);
  return reply;
}

// The upper layer's checksum over the pseudo-header and the bytes after the IPv6 header, stored at
// `checksum_offset` within them.
std::vector<std::uint8_t> finish_reply(Reply reply, std::size_t checksum_offset) {
  const auto body = std::span<const std::uint8_t>(reply.packet).subspan(IPV6_HEADER_SIZE);
  netstack::ChecksumAccumulator checksum;
  netstack::add_pseudo_header(checksum, reply.source, reply.destination, reply.protocol, body.size());
  checksum.add(body);
  store_be16(&reply.packet[IPV6_HEADER_SIZE + checksum_offset], checksum.finish());
  return std::move(reply.packet);
}

std::vector<std::uint8_t> port_unreachable(std::span<const std::uint8_t> offending) {
  const std::size_t quoted = std::min(offending.size(), MAX_QUOTED_BYTES);
  auto reply = start_reply(offending, netstack::PROTOCOL_ICMPV6, ICMPV6_HEADER_SIZE + quoted);
  std::uint8_t* icmp = &reply.packet[IPV6_HEADER_SIZE];
  icmp[0] = ICMPV6_DESTINATION_UNREACHABLE;
  icmp[1] = ICMPV6_PORT_UNREACHABLE;
  std::memcpy(icmp + ICMPV6_HEADER_SIZE, offending.data(), quoted);
  return finish_reply(std::move(reply), 2);
}

std::optional<std::vector<std::uint8_t>> tcp_reset(std::span<const std::uint8_t> offending,
                                                   std::size_t payload_length) {
  if (payload_length < TCP_HEADER_SIZE) return std::nullopt;
  const std::uint8_t* segment = &offending[IPV6_HEADER_SIZE];
  const std::uint8_t flags = segment[13];
  const std::size_t header_size = static_cast<std::size_t>(segment[12] >> 4) * 4;
  if ((flags & tcp_flags::RST) != 0 || header_size > payload_length) return std::nullopt;

  auto reply = start_reply(offending, netstack::PROTOCOL_TCP, TCP_HEADER_SIZE);
  std::uint8_t* tcp = &reply.packet[IPV6_HEADER_SIZE];
  std::memcpy(tcp, segment + 2, 2);  // source port = their destination port
  std::memcpy(tcp + 2, segment, 2);  // destination port = their source port
  if ((flags & tcp_flags::ACK) != 0) {
    store_be32(tcp + 4, load_be32(segment + 8));
    tcp[13] = tcp_flags::RST;
  } else {
    // Unsigned arithmetic wraps modulo 2^32 as sequence numbers do.
    const auto data_length = static_cast<std::uint32_t>(payload_length - header_size);
    const std::uint32_t syn = (flags & tcp_flags::SYN) != 0 ? 1 : 0;
    store_be32(tcp + 8, load_be32(segment + 4) + data_length + syn);
    tcp[13] = tcp_flags::RST | tcp_flags::ACK;
  }
  tcp[12] = 0x50;
  return finish_reply(std::move(reply), 16);
}

bool is_unspecified(const std::uint8_t* address) {
  return std::all_of(address, address + ADDRESS_SIZE, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<std::vector<std::uint8_t>> reject_ipv6(std::span<const std::uint8_t> packet) {
  if (packet.size() < IPV6_HEADER_SIZE) return std::nullopt;
  const std::size_t payload_length = load_be16(&packet[PAYLOAD_LENGTH_OFFSET]);
  if (payload_length + IPV6_HEADER_SIZE > packet.size()) return std::nullopt;
  if (is_unspecified(&packet[SOURCE_OFFSET]) || packet[DESTINATION_OFFSET] == 0xFF) return std::nullopt;

  switch (packet[NEXT_HEADER_OFFSET]) {
    case netstack::PROTOCOL_UDP:
      return port_unreachable(packet);
    case netstack::PROTOCOL_TCP:
      return tcp_reset(packet, payload_length);
    default:
      return std::nullopt;
  }
}

}  // namespace zav::packet
