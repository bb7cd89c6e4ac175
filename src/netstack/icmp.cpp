#include "netstack/icmp.h"

#include <cstring>

#include "common/byte_order.h"

namespace zav::netstack {

namespace {
constexpr std::uint8_t ECHO_REQUEST_V4 = 8;
constexpr std::uint8_t ECHO_REPLY_V4 = 0;
constexpr std::uint8_t ECHO_REQUEST_V6 = 128;
constexpr std::uint8_t ECHO_REPLY_V6 = 129;
constexpr std::uint8_t REPLY_HOP_LIMIT = 64;
}  // namespace

bool build_echo_reply(const IpPacket& packet, std::vector<std::uint8_t>& out) {
  const bool v4 = packet.family == IpFamily::V4;
  if (packet.protocol != (v4 ? PROTOCOL_ICMP : PROTOCOL_ICMPV6) || packet.fragment) return false;
  std::span<const std::uint8_t> icmp = packet.payload;
  if (icmp.size() < 8 || icmp[0] != (v4 ? ECHO_REQUEST_V4 : ECHO_REQUEST_V6) || icmp[1] != 0) return false;
  ChecksumAccumulator check;
  if (!v4) add_pseudo_header(check, packet.source, packet.destination, PROTOCOL_ICMPV6, icmp.size());
  check.add(icmp);
  if (!check.verifies()) return false;

  std::size_t ip_size = ip_header_size(packet.family);
  out.resize(ip_size + icmp.size());
  write_ip_header(out.data(), packet.destination, packet.source, packet.protocol, icmp.size(), REPLY_HOP_LIMIT);
  std::uint8_t* reply = out.data() + ip_size;
  std::memcpy(reply, icmp.data(), icmp.size());
  reply[0] = v4 ? ECHO_REPLY_V4 : ECHO_REPLY_V6;
  store_be16(reply + 2, 0);
  ChecksumAccumulator acc;
  if (!v4) add_pseudo_header(acc, packet.destination, packet.source, PROTOCOL_ICMPV6, icmp.size());
  acc.add({reply, icmp.size()});
  store_be16(reply + 2, acc.finish());
  return true;
}

}  // namespace zav::netstack
