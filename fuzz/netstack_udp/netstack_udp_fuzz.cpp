// A packet from the device as the UDP side takes it: the IP parse, then the UDP parse. A datagram
// that parses lies inside the packet, and the reply built from it (source and destination swapped,
// same payload) parses back to the same ports and payload with a checksum that verifies.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netstack/ip.h"
#include "netstack/udp_wire.h"

using namespace zav::netstack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto packet = parse_ip_packet(input);
  if (!packet || packet->protocol != PROTOCOL_UDP || packet->fragment) return 0;
  const auto datagram = parse_udp_datagram(*packet);
  if (!datagram) return 0;
  if (datagram->payload.data() < data || datagram->payload.data() + datagram->payload.size() > data + size) {
    std::abort();
  }

  const SocketAddress from{packet->destination, datagram->destination_port};
  const SocketAddress to{packet->source, datagram->source_port};
  std::vector<std::uint8_t> reply;
  if (!build_udp_packet(reply, from, to, datagram->payload)) return 0;  // too large for one packet
  const auto reparsed = parse_ip_packet(reply);
  if (!reparsed || reparsed->protocol != PROTOCOL_UDP) std::abort();
  const auto back = parse_udp_datagram(*reparsed);
  if (!back || back->source_port != from.port || back->destination_port != to.port ||
      !std::equal(back->payload.begin(), back->payload.end(), datagram->payload.begin(), datagram->payload.end())) {
    std::abort();
  }
  ChecksumAccumulator checksum;
  add_pseudo_header(checksum, reparsed->source, reparsed->destination, PROTOCOL_UDP, reparsed->payload.size());
  checksum.add(reparsed->payload);
  if (!checksum.verifies()) std::abort();
  return 0;
}
