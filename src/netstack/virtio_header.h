#pragma once
// The virtio-net header a Linux TUN device opened with IFF_VNET_HDR puts in front of every packet
// (both directions): checksum and segmentation offload metadata. Ten bytes, fields little-endian.
//
//   flags            NEEDS_CHECKSUM: the transport checksum field holds only the pseudo-header
//                    sum; the device (or we) complete it over [checksum_start, end) and store it
//                    at checksum_start + checksum_offset. DATA_VALID: the device verified it.
//   gso_type         GSO_NONE, or a TCP super-segment the device cuts into gso_size payloads.
//   header_length    bytes of IP and TCP headers in front of the payload (a hint).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "netstack/ip.h"

namespace zav::netstack {

inline constexpr std::size_t VIRTIO_HEADER_SIZE = 10;

namespace virtio {
inline constexpr std::uint8_t NEEDS_CHECKSUM = 1;
inline constexpr std::uint8_t DATA_VALID = 2;
inline constexpr std::uint8_t GSO_NONE = 0;
inline constexpr std::uint8_t GSO_TCP_V4 = 1;
inline constexpr std::uint8_t GSO_TCP_V6 = 4;
inline constexpr std::uint8_t GSO_ECN = 0x80;
}  // namespace virtio

struct VirtioHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = virtio::GSO_NONE;
  std::uint16_t header_length = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t checksum_start = 0;
  std::uint16_t checksum_offset = 0;
};

VirtioHeader read_virtio_header(const std::uint8_t* bytes);
void write_virtio_header(std::uint8_t* out, const VirtioHeader& header);

// How much a packet's transport checksum has already been vouched for.
enum class ChecksumStatus : std::uint8_t {
  Unverified,  // verify it
  Trusted,     // the device verified it, or left it to be completed (a local sender's packet)
};

// The IP packet behind a virtio header and what the header says about its TCP checksum. nullopt
// for a frame shorter than the header, an unknown segmentation type, or a checksum request that
// does not point at the TCP checksum field of `ip` (the caller parses the packet first, so the
// frame's packet is passed in already parsed).
std::optional<ChecksumStatus> checksum_status(const VirtioHeader& header, std::span<const std::uint8_t> packet,
                                              const IpPacket& ip);

}  // namespace zav::netstack
