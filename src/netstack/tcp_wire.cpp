#include "netstack/tcp_wire.h"

#include <cstring>

#include "common/byte_order.h"

namespace zav::netstack {

std::string_view to_string(TcpParseError error) {
  switch (error) {
    case TcpParseError::Truncated: return "segment shorter than its header";
    case TcpParseError::BadDataOffset: return "bad data offset";
    case TcpParseError::BadChecksum: return "bad checksum";
  }
  return "unknown error";
}

namespace {

void parse_options(std::span<const std::uint8_t> options, TcpHeader& header) {
  std::size_t i = 0;
  while (i < options.size()) {
    std::uint8_t kind = options[i];
    if (kind == 0) return;  // end of list
    if (kind == 1) {        // no-op
      ++i;
      continue;
    }
    if (i + 1 >= options.size()) return;
    std::size_t length = options[i + 1];
    if (length < 2 || i + length > options.size()) return;  // malformed: ignore the rest
    if (kind == 2 && length == 4) header.mss = load_be16(&options[i + 2]);
    if (kind == 3 && length == 3) header.window_scale = options[i + 2];
    i += length;
  }
}

}  // namespace

Result<TcpSegment, TcpParseError> parse_tcp_segment(const IpPacket& packet, ChecksumStatus checksum) {
  std::span<const std::uint8_t> bytes = packet.payload;
  if (bytes.size() < TCP_HEADER_SIZE) return unexpected(TcpParseError::Truncated);
  std::size_t header_size = static_cast<std::size_t>(bytes[12] >> 4) * 4;
  if (header_size < TCP_HEADER_SIZE || header_size > bytes.size()) return unexpected(TcpParseError::BadDataOffset);
  if (checksum == ChecksumStatus::Unverified) {
    ChecksumAccumulator acc;
    add_pseudo_header(acc, packet.source, packet.destination, PROTOCOL_TCP, bytes.size());
    acc.add(bytes);
    if (!acc.verifies()) return unexpected(TcpParseError::BadChecksum);
  }

  TcpSegment segment;
  TcpHeader& h = segment.header;
  const std::uint8_t* p = bytes.data();
  h.source_port = load_be16(p);
  h.destination_port = load_be16(p + 2);
  h.seq = load_be32(p + 4);
  h.ack = load_be32(p + 8);
  h.flags = p[13] & 0x3f;
  h.window = load_be16(p + 14);
  if (h.has(tcp_flags::SYN)) parse_options(bytes.subspan(TCP_HEADER_SIZE, header_size - TCP_HEADER_SIZE), h);
  segment.payload = bytes.subspan(header_size);
  return segment;
}

void build_tcp_packet(std::vector<std::uint8_t>& out, const SocketAddress& source, const SocketAddress& destination,
                      const TcpHeader& header, std::span<const std::uint8_t> first,
                      std::span<const std::uint8_t> second, std::optional<DeviceOffload> offload) {
  const std::size_t options_size = (header.mss ? 4 : 0) + (header.window_scale ? 4 : 0);
  const std::size_t tcp_header_size = TCP_HEADER_SIZE + options_size;
  const std::size_t ip_size = ip_header_size(source.address.family);
  const std::size_t payload_size = first.size() + second.size();
  const std::size_t tcp_size = tcp_header_size + payload_size;
  const std::size_t headroom = offload ? VIRTIO_HEADER_SIZE : 0;
  out.resize(headroom + ip_size + tcp_size);
  std::uint8_t* ip = out.data() + headroom;
  std::uint8_t* t = ip + ip_size;
  write_ip_header(ip, source.address, destination.address, PROTOCOL_TCP, tcp_size, 64);

  store_be16(t, source.port);
  store_be16(t + 2, destination.port);
  store_be32(t + 4, header.seq);
  store_be32(t + 8, header.ack);
  t[12] = static_cast<std::uint8_t>((tcp_header_size / 4) << 4);
  t[13] = header.flags;
  store_be16(t + 14, header.window);
  store_be16(t + 16, 0);
  store_be16(t + 18, 0);
  std::uint8_t* option = t + TCP_HEADER_SIZE;
  if (header.mss) {
    option[0] = 2;
    option[1] = 4;
    store_be16(option + 2, *header.mss);
    option += 4;
  }
  if (header.window_scale) {
    option[0] = 1;  // pad to a 4-byte boundary
    option[1] = 3;
    option[2] = 3;
    option[3] = *header.window_scale;
  }
  std::uint8_t* payload = t + tcp_header_size;
  if (!first.empty()) std::memcpy(payload, first.data(), first.size());
  if (!second.empty()) std::memcpy(payload + first.size(), second.data(), second.size());

  ChecksumAccumulator acc;
  add_pseudo_header(acc, source.address, destination.address, PROTOCOL_TCP, tcp_size);
  if (!offload) {
    acc.add({t, tcp_size});
    store_be16(t + 16, acc.finish());
    return;
  }
  // The field carries the (uncomplemented) pseudo-header sum the device continues from.
  store_be16(t + 16, static_cast<std::uint16_t>(~acc.finish()));
  VirtioHeader virtio;
  virtio.flags = virtio::NEEDS_CHECKSUM;
  virtio.header_length = static_cast<std::uint16_t>(ip_size + tcp_header_size);
  virtio.checksum_start = static_cast<std::uint16_t>(ip_size);
  virtio.checksum_offset = 16;
  if (offload->segment_size > 0 && payload_size > offload->segment_size) {
    virtio.gso_type = source.address.family == IpFamily::V4 ? virtio::GSO_TCP_V4 : virtio::GSO_TCP_V6;
    virtio.gso_size = offload->segment_size;
  }
  write_virtio_header(out.data(), virtio);
}

}  // namespace zav::netstack
