#pragma once
// Where a STREAM_OPEN or UDP_OPEN target leads: one of the virtual services inside the tunnel, a
// real endpoint inside the allowed networks, or nowhere. Domain names resolve only through the
// --map-domain table, never through the system resolver, so no query ever leaves the machine.
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "protocol/target_address.h"
#include "testserver/options.h"

namespace zav::testserver {

enum class VirtualService { IpEcho, ClientPolicy, Dns };

// The client-policy endpoint: 10.77.0.1 port 80.
inline const ip::tcp::endpoint CLIENT_POLICY_ENDPOINT{ip::make_address_v4("10.77.0.1"), 80};
inline constexpr std::uint16_t IP_ECHO_PORT = 80;
inline constexpr std::uint16_t DNS_PORT = 53;

struct TargetDecision {
  enum class Kind { Connect, Virtual, Denied } kind;
  ip::tcp::endpoint endpoint;  // Connect: where to go (the same address and port serve UDP)
  VirtualService service = VirtualService::IpEcho;  // Virtual
  std::string reason;  // Denied: why, for the log
};

// The text form of a target for logs, e.g. "10.0.0.1:80" or "example.com:443".
std::string describe_target(const protocol::TargetAddress& target);

// Stream targets: the IP-echo host on port 80, the client-policy endpoint, then (after --map-domain
// and --remap) any endpoint inside the allowed networks.
TargetDecision decide_stream_target(const ServerOptions& options, const protocol::TargetAddress& target);

// UDP targets: port 53 is the DNS responder unless a --remap names that endpoint; otherwise as for
// streams.
TargetDecision decide_udp_target(const ServerOptions& options, const protocol::TargetAddress& target);

}  // namespace zav::testserver
