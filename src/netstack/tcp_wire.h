#pragma once
// TCP segment headers: a checked parse (with the pseudo-header checksum) and emission of the
// segments the stack sends, payload possibly in two pieces (a ring buffer's wrap).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "netstack/ip.h"

namespace zav::netstack {

inline constexpr std::size_t kTcpHeaderSize = 20;

namespace tcp_flags {
inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kPsh = 0x08;
inline constexpr std::uint8_t kAck = 0x10;
}  // namespace tcp_flags

struct TcpHeader {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  // Options this stack understands; others are skipped.
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> window_scale;

  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

struct TcpSegment {
  TcpHeader header;
  std::span<const std::uint8_t> payload;
};

enum class TcpParseError { Truncated, BadDataOffset, BadChecksum };
std::string_view to_string(TcpParseError error);

// Parses the TCP part of `packet` (which must carry protocol TCP) and verifies its checksum.
Result<TcpSegment, TcpParseError> parse_tcp_segment(const IpPacket& packet);

// Builds a whole IP packet carrying one segment into `out` (cleared first). MSS and window scale
// options are written when set. The payload is `first` followed by `second`.
void build_tcp_packet(std::vector<std::uint8_t>& out, const SocketAddress& source, const SocketAddress& destination,
                      const TcpHeader& header, std::span<const std::uint8_t> first = {},
                      std::span<const std::uint8_t> second = {});

}  // namespace zav::netstack
