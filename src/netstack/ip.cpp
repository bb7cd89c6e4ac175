#include "netstack/ip.h"

#include "common/byte_order.h"

namespace zav::netstack {

std::string_view to_string(IpParseError error) {
  switch (error) {
    case IpParseError::Empty: return "empty packet";
    case IpParseError::UnknownVersion: return "unknown IP version";
    case IpParseError::Truncated: return "packet shorter than its header";
    case IpParseError::BadHeaderLength: return "bad header length";
    case IpParseError::BadTotalLength: return "total length does not match the packet";
    case IpParseError::BadChecksum: return "bad header checksum";
    case IpParseError::BadExtensionHeader: return "bad IPv6 extension header";
  }
  return "unknown error";
}

namespace {

Result<IpPacket, IpParseError> parse_ipv4(std::span<const std::uint8_t> packet) {
  if (packet.size() < IPV4_HEADER_SIZE) return unexpected(IpParseError::Truncated);
  const std::uint8_t* p = packet.data();
  std::size_t header_size = std::size_t{p[0] & 0x0fu} * 4;
  if (header_size < IPV4_HEADER_SIZE || header_size > packet.size()) {
    return unexpected(IpParseError::BadHeaderLength);
  }
  std::size_t total = load_be16(p + 2);
  if (total < header_size || total > packet.size()) return unexpected(IpParseError::BadTotalLength);
  if (![&] {
        ChecksumAccumulator acc;
        acc.add(packet.first(header_size));
        return acc.verifies();
      }()) {
    return unexpected(IpParseError::BadChecksum);
  }
  IpPacket out;
  out.family = IpFamily::V4;
  std::uint16_t fragment_field = load_be16(p + 6);
  out.fragment = (fragment_field & 0x2000u) != 0 || (fragment_field & 0x1fffu) != 0;
  out.hop_limit = p[8];
  out.protocol = p[9];
  out.source = IpAddress::v4_from(p + 12);
  out.destination = IpAddress::v4_from(p + 16);
  out.payload = packet.subspan(header_size, total - header_size);
  return out;
}

bool is_ipv6_extension(std::uint8_t next_header) {
  return next_header == 0 || next_header == 43 || next_header == 44 || next_header == 60;
}

Result<IpPacket, IpParseError> parse_ipv6(std::span<const std::uint8_t> packet) {
  if (packet.size() < IPV6_HEADER_SIZE) return unexpected(IpParseError::Truncated);
  const std::uint8_t* p = packet.data();
  std::size_t payload_size = load_be16(p + 4);
  if (IPV6_HEADER_SIZE + payload_size > packet.size()) return unexpected(IpParseError::BadTotalLength);
  IpPacket out;
  out.family = IpFamily::V6;
  out.hop_limit = p[7];
  out.source = IpAddress::v6_from(p + 8);
  out.destination = IpAddress::v6_from(p + 24);
  std::span<const std::uint8_t> rest = packet.subspan(IPV6_HEADER_SIZE, payload_size);
  std::uint8_t next = p[6];
  // A bounded walk: a chain longer than a few headers is not something this stack needs to follow.
  for (int hops = 0; is_ipv6_extension(next); ++hops) {
    if (hops == 8 || rest.size() < 8) return unexpected(IpParseError::BadExtensionHeader);
    std::size_t size = next == 44 ? 8 : (std::size_t{rest[1]} + 1) * 8;
    if (size > rest.size()) return unexpected(IpParseError::BadExtensionHeader);
    if (next == 44) out.fragment = true;
    next = rest[0];
    rest = rest.subspan(size);
  }
  out.protocol = next;
  out.payload = rest;
  return out;
}

}  // namespace

Result<IpPacket, IpParseError> parse_ip_packet(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return unexpected(IpParseError::Empty);
  switch (packet[0] >> 4) {
    case 4: return parse_ipv4(packet);
    case 6: return parse_ipv6(packet);
    default: return unexpected(IpParseError::UnknownVersion);
  }
}

void write_ip_header(std::uint8_t* out, const IpAddress& source, const IpAddress& destination,
                     std::uint8_t protocol, std::size_t payload_size, std::uint8_t hop_limit) {
  if (source.family == IpFamily::V4) {
    out[0] = 0x45;
    out[1] = 0;
    store_be16(out + 2, static_cast<std::uint16_t>(IPV4_HEADER_SIZE + payload_size));
    store_be16(out + 4, 0);       // identification: unused with DF set
    store_be16(out + 6, 0x4000);  // DF
    out[8] = hop_limit;
    out[9] = protocol;
    store_be16(out + 10, 0);
    std::copy_n(source.bytes.data(), 4, out + 12);
    std::copy_n(destination.bytes.data(), 4, out + 16);
    store_be16(out + 10, internet_checksum({out, IPV4_HEADER_SIZE}));
    return;
  }
  out[0] = 0x60;
  out[1] = 0;
  out[2] = 0;
  out[3] = 0;
  store_be16(out + 4, static_cast<std::uint16_t>(payload_size));
  out[6] = protocol;
  out[7] = hop_limit;
  std::copy_n(source.bytes.data(), 16, out + 8);
  std::copy_n(destination.bytes.data(), 16, out + 24);
}

void add_pseudo_header(ChecksumAccumulator& acc, const IpAddress& source, const IpAddress& destination,
                       std::uint8_t protocol, std::size_t upper_size) {
  acc.add({source.data(), source.size()});
  acc.add({destination.data(), destination.size()});
  acc.add_u16(protocol);
  // IPv6 uses a 32-bit length; its upper half is zero for every packet this stack handles.
  acc.add_u16(static_cast<std::uint16_t>(upper_size));
}

}  // namespace zav::netstack
