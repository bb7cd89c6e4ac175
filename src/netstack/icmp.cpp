#include "netstack/icmp.h"

#include <cstring>

#include "common/byte_order.h"

namespace zav::netstack {

namespace {
constexpr std::uint8_t kEchoRequestV4 = 8;
constexpr std::uint8_t kEchoReplyV4 = 0;
constexpr std::uint8_t kEchoRequestV6 = 128;
constexpr std::uint8_t kEchoReplyV6 = 129;
constexpr std::uint8_t kReplyHopLimit = 64;
}  // namespace

bool build_echo_reply(const IpPacket& packet, std::vector<std::uint8_t>& out) {
  const bool v4 = packet.family == IpFamily::V4;
  if (packet.protocol != (v4 ? kProtocolIcmp : kProtocolIcmpv6) || packet.fragment) return false;
  std::span<const std::uint8_t> icmp = packet.payload;
  if (icmp.size() < 8 || icmp[0] != (v4 ? kEchoRequestV4 : kEchoRequestV6) || icmp[1] != 0) return false;
  ChecksumAccumulator check;
  if (!v4) add_pseudo_header(check, packet.source, packet.destination, kProtocolIcmpv6, icmp.size());
  check.add(icmp);
  if (!check.verifies()) return false;

  std::size_t ip_size = ip_header_size(packet.family);
  out.resize(ip_size + icmp.size());
  write_ip_header(out.data(), packet.destination, packet.source, packet.protocol, icmp.size(), kReplyHopLimit);
  std::uint8_t* reply = out.data() + ip_size;
  std::memcpy(reply, icmp.data(), icmp.size());
  reply[0] = v4 ? kEchoReplyV4 : kEchoReplyV6;
  store_be16(reply + 2, 0);
  ChecksumAccumulator acc;
  if (!v4) add_pseudo_header(acc, packet.destination, packet.source, kProtocolIcmpv6, icmp.size());
  acc.add({reply, icmp.size()});
  store_be16(reply + 2, acc.finish());
  return true;
}

}  // namespace zav::netstack
