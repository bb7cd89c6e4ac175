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
#include "netstack/virtio_header.h"

namespace zav::netstack {

inline constexpr std::size_t TCP_HEADER_SIZE = 20;

namespace tcp_flags {
inline constexpr std::uint8_t FIN = 0x01;
inline constexpr std::uint8_t SYN = 0x02;
inline constexpr std::uint8_t RST = 0x04;
inline constexpr std::uint8_t PSH = 0x08;
inline constexpr std::uint8_t ACK = 0x10;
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

// Parses the TCP part of `packet` (which must carry protocol TCP) and verifies its checksum unless
// the device already vouched for it.
Result<TcpSegment, TcpParseError> parse_tcp_segment(const IpPacket& packet,
                                                    ChecksumStatus checksum = ChecksumStatus::Unverified);

// Packets for a device that takes a virtio header: the header comes first, the TCP checksum is
// left to the device (only the pseudo-header sum is filled in), and a payload above `segment_size`
// becomes one super-segment that the device cuts into `segment_size` pieces.
struct DeviceOffload {
  std::uint16_t segment_size = 0;
};

// Builds a whole IP packet carrying one segment into `out` (cleared first), behind a virtio header
// when `offload` is set. MSS and window scale options are written when set. The payload is `first`
// followed by `second`.
void build_tcp_packet(std::vector<std::uint8_t>& out, const SocketAddress& source, const SocketAddress& destination,
                      const TcpHeader& header, std::span<const std::uint8_t> first = {},
                      std::span<const std::uint8_t> second = {}, std::optional<DeviceOffload> offload = std::nullopt);

}  // namespace zav::netstack
