#pragma once
// UDP headers: parse of inbound datagrams (length field checked against the bytes present; the
// checksum is not verified) and building of outbound UDP/IP packets with their checksums.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "netstack/ip.h"

namespace zav::netstack {

inline constexpr std::size_t UDP_HEADER_SIZE = 8;
inline constexpr std::uint8_t UDP_HOP_LIMIT = 20;

struct UdpDatagram {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::span<const std::uint8_t> payload;
};

enum class UdpParseError { Truncated, BadLength };

// `packet` must carry protocol UDP.
Result<UdpDatagram, UdpParseError> parse_udp_datagram(const IpPacket& packet);

enum class UdpBuildError { FamilyMismatch, TooLarge };
std::string_view to_string(UdpBuildError error);

// Builds an IPv4 (TTL 20) or IPv6 (hop limit 20) packet with a UDP header and the payload, after
// `headroom` zero bytes (room for a device header).
Result<void, UdpBuildError> build_udp_packet(std::vector<std::uint8_t>& out, const SocketAddress& source,
                                             const SocketAddress& destination, std::span<const std::uint8_t> payload,
                                             std::size_t headroom = 0);

}  // namespace zav::netstack
