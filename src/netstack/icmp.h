#pragma once
// ICMP and ICMPv6 echo: the stack answers echo requests addressed to any destination.
#include <cstdint>
#include <vector>

#include "netstack/ip.h"

namespace zav::netstack {

// When `packet` (protocol ICMP or ICMPv6) is a well-formed echo request, builds the echo reply
// into `out` and returns true.
bool build_echo_reply(const IpPacket& packet, std::vector<std::uint8_t>& out);

}  // namespace zav::netstack
