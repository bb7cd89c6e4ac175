#pragma once
// The answer to an IPv6 packet arriving on the adapter. The core relays no IPv6, so a UDP datagram
// is answered with an ICMPv6 port-unreachable and a TCP segment with a reset: applications then
// fall back to IPv4 at once instead of waiting for time-outs. Stateless and pure.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zav::packet {

inline constexpr std::uint8_t REPLY_HOP_LIMIT = 64;
// Bytes of the offending packet quoted in an ICMPv6 error, so the reply fits the minimum IPv6 MTU
// of 1280 bytes (40 IPv6 + 8 ICMPv6 + 1232).
inline constexpr std::size_t MAX_QUOTED_BYTES = 1232;

// The reply packet (a complete IPv6 packet), or nullopt when the packet gets no answer: shorter
// than its header or its payload length claims, from ::, to a multicast address, not UDP or TCP
// in the fixed header's next-header field, or a TCP segment that is malformed or carries RST.
std::optional<std::vector<std::uint8_t>> reject_ipv6(std::span<const std::uint8_t> packet);

}  // namespace zav::packet
