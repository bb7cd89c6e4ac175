#pragma once
// IPv4 and IPv6 headers: a checked parse that validates lengths (and the IPv4 header checksum)
// before any field is trusted, and header emission for the packets the stack builds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "netstack/address.h"
#include "netstack/checksum.h"

namespace zav::netstack {

inline constexpr std::uint8_t PROTOCOL_ICMP = 1;
inline constexpr std::uint8_t PROTOCOL_TCP = 6;
inline constexpr std::uint8_t PROTOCOL_UDP = 17;
inline constexpr std::uint8_t PROTOCOL_ICMPV6 = 58;

inline constexpr std::size_t IPV4_HEADER_SIZE = 20;
inline constexpr std::size_t IPV6_HEADER_SIZE = 40;
inline constexpr std::size_t MAX_IP_PACKET_SIZE = 65535;

// One whole IP packet as it travels between the stack and the device.
using Packet = std::vector<std::uint8_t>;

enum class IpParseError {
  Empty,
  UnknownVersion,
  Truncated,
  BadHeaderLength,
  BadTotalLength,
  BadChecksum,
  BadExtensionHeader,
};
std::string_view to_string(IpParseError error);

struct IpPacket {
  IpFamily family = IpFamily::V4;
  IpAddress source;
  IpAddress destination;
  // The upper-layer protocol (after IPv6 extension headers).
  std::uint8_t protocol = 0;
  std::uint8_t hop_limit = 0;
  // Part of a fragmented datagram (the bridge reassembles IPv4 ones; the stack takes none).
  bool fragment = false;
  // The upper-layer bytes, bounded by the header's total length (trailing bytes are ignored).
  std::span<const std::uint8_t> payload;
};

Result<IpPacket, IpParseError> parse_ip_packet(std::span<const std::uint8_t> packet);

inline std::size_t ip_header_size(IpFamily family) {
  return family == IpFamily::V4 ? IPV4_HEADER_SIZE : IPV6_HEADER_SIZE;
}

// Writes an IPv4 header (no options, DF set, checksum filled in) or an IPv6 header into `out`,
// which must hold ip_header_size(family) bytes. Source and destination must share `family`.
void write_ip_header(std::uint8_t* out, const IpAddress& source, const IpAddress& destination,
                     std::uint8_t protocol, std::size_t payload_size, std::uint8_t hop_limit);

// Adds the TCP/UDP/ICMPv6 pseudo-header of either family.
void add_pseudo_header(ChecksumAccumulator& acc, const IpAddress& source, const IpAddress& destination,
                       std::uint8_t protocol, std::size_t upper_size);

}  // namespace zav::netstack
