#include "packet/flow_context.h"

#include <algorithm>

#include "common/blocking_work.h"

namespace zav::packet {
asio::awaitable<FlowRoute> decide_route(const FlowContext& context, platform::FlowProtocol protocol,
                                        const netstack::SocketAddress& source,
                                        const netstack::SocketAddress& destination) {
  if (destination.port == DNS_PORT || !context.split || destination.address.family != netstack::IpFamily::V4) {
    co_return FlowRoute::Vpn;
  }
  std::optional<std::string> process_name;
  if (needs_process_lookup(context.split->rules())) {
    auto look_up = [names = context.process_names, protocol, port = source.port] {
      return lookup_process_name(*names, protocol, port);
    };
    process_name = co_await run_blocking(context.blocking, std::move(look_up));
  }
  co_return route_flow(*context.split, process_name, ipv4_of(destination).to_uint());
}

asio::ip::address_v4 ipv4_of(const netstack::SocketAddress& address) {
  std::array<std::uint8_t, 4> bytes;
  std::copy_n(address.address.bytes.begin(), 4, bytes.begin());
  return asio::ip::address_v4(bytes);
}

protocol::TargetAddress target_of(const netstack::SocketAddress& address) {
  if (address.address.family == netstack::IpFamily::V4) {
    return protocol::TargetAddress::ipv4(ipv4_of(address).to_bytes(), address.port);
  }
  return protocol::TargetAddress::ipv6(address.address.bytes, address.port);
}

}  // namespace zav::packet
