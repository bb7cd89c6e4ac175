#include "netstack/virtio_header.h"

namespace zav::netstack {

namespace {

constexpr std::uint16_t TCP_CHECKSUM_OFFSET = 16;

std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void store_le16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

VirtioHeader read_virtio_header(const std::uint8_t* bytes) {
  VirtioHeader header;
  header.flags = bytes[0];
  header.gso_type = bytes[1];
  header.header_length = load_le16(bytes + 2);
  header.gso_size = load_le16(bytes + 4);
  header.checksum_start = load_le16(bytes + 6);
  header.checksum_offset = load_le16(bytes + 8);
  return header;
}

void write_virtio_header(std::uint8_t* out, const VirtioHeader& header) {
  out[0] = header.flags;
  out[1] = header.gso_type;
  store_le16(out + 2, header.header_length);
  store_le16(out + 4, header.gso_size);
  store_le16(out + 6, header.checksum_start);
  store_le16(out + 8, header.checksum_offset);
}

std::optional<ChecksumStatus> checksum_status(const VirtioHeader& header, std::span<const std::uint8_t> packet,
                                              const IpPacket& ip) {
  const bool tcp = ip.protocol == PROTOCOL_TCP;
  const std::uint8_t gso = header.gso_type & static_cast<std::uint8_t>(~virtio::GSO_ECN);
  if (gso != virtio::GSO_NONE) {
    const std::uint8_t expected = ip.family == IpFamily::V4 ? virtio::GSO_TCP_V4 : virtio::GSO_TCP_V6;
    if (gso != expected || !tcp) return std::nullopt;
  }
  if (header.flags & virtio::NEEDS_CHECKSUM) {
    const auto transport_start = static_cast<std::size_t>(ip.payload.data() - packet.data());
    if (!tcp || header.checksum_start != transport_start || header.checksum_offset != TCP_CHECKSUM_OFFSET) {
      return std::nullopt;
    }
    return ChecksumStatus::Trusted;
  }
  if (header.flags & virtio::DATA_VALID) return ChecksumStatus::Trusted;
  return ChecksumStatus::Unverified;
}

}  // namespace zav::netstack
