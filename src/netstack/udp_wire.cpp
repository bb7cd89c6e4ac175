#include "netstack/udp_wire.h"

#include <cstring>

#include "common/byte_order.h"

namespace zav::netstack {

Result<UdpDatagram, UdpParseError> parse_udp_datagram(const IpPacket& packet) {
  std::span<const std::uint8_t> bytes = packet.payload;
  if (bytes.size() < UDP_HEADER_SIZE) return unexpected(UdpParseError::Truncated);
  std::size_t length = load_be16(bytes.data() + 4);
  if (length < UDP_HEADER_SIZE || length > bytes.size()) return unexpected(UdpParseError::BadLength);
  UdpDatagram datagram;
  datagram.source_port = load_be16(bytes.data());
  datagram.destination_port = load_be16(bytes.data() + 2);
  datagram.payload = bytes.subspan(UDP_HEADER_SIZE, length - UDP_HEADER_SIZE);
  return datagram;
}

std::string_view to_string(UdpBuildError error) {
  switch (error) {
    case UdpBuildError::FamilyMismatch: return "src or destination type unmatch";  // [sic]
    case UdpBuildError::TooLarge: return "payload does not fit in one IP packet";
  }
  return "unknown error";
}

Result<void, UdpBuildError> build_udp_packet(std::vector<std::uint8_t>& out, const SocketAddress& source,
                                             const SocketAddress& destination, std::span<const std::uint8_t> payload,
                                             std::size_t headroom) {
  if (source.address.family != destination.address.family) return unexpected(UdpBuildError::FamilyMismatch);
  std::size_t ip_size = ip_header_size(source.address.family);
  std::size_t udp_size = UDP_HEADER_SIZE + payload.size();
  if (ip_size + udp_size > MAX_IP_PACKET_SIZE) return unexpected(UdpBuildError::TooLarge);
  out.assign(headroom, 0);
  out.resize(headroom + ip_size + udp_size);
  write_ip_header(out.data() + headroom, source.address, destination.address, PROTOCOL_UDP, udp_size, UDP_HOP_LIMIT);
  std::uint8_t* u = out.data() + headroom + ip_size;
  store_be16(u, source.port);
  store_be16(u + 2, destination.port);
  store_be16(u + 4, static_cast<std::uint16_t>(udp_size));
  store_be16(u + 6, 0);
  if (!payload.empty()) std::memcpy(u + UDP_HEADER_SIZE, payload.data(), payload.size());
  ChecksumAccumulator acc;
  add_pseudo_header(acc, source.address, destination.address, PROTOCOL_UDP, udp_size);
  acc.add({u, udp_size});
  std::uint16_t checksum = acc.finish();
  store_be16(u + 6, checksum == 0 ? 0xffff : checksum);  // zero means "no checksum" in UDP
  return {};
}

}  // namespace zav::netstack
