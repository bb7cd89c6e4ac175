/*
 * Turns the target of a stream or UDP request into a decision: a virtual service, an endpoint to
 * connect to, or a denial with its reason. Virtual services are matched first; what remains goes
 * through one shared path that resolves the address, applies a remap and then checks the allowed
 * networks. Nothing is connected here, and the options are only read.
 */
#include "testserver/targets.h"

#include <algorithm>
#include <optional>

namespace zav::testserver {
namespace {

std::optional<ip::address> address_of(const ServerOptions& options, const protocol::TargetAddress& target) {
  // The explicit return type is required: the branches yield both ip::address and nullopt, and
  // std::visit needs one type for every alternative.
  return std::visit(
      [&](const auto& value) -> std::optional<ip::address> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, protocol::TargetAddress::Ipv4>) {
          return ip::address(ip::address_v4(value.address));
        } else if constexpr (std::is_same_v<T, protocol::TargetAddress::Ipv6>) {
          return ip::address(ip::address_v6(value.address));
        } else {
          const auto mapped = std::find_if(options.domains.begin(), options.domains.end(),
                                           [&](const DomainMapping& entry) { return entry.name == value.name; });
          if (mapped == options.domains.end()) return std::nullopt;
          return mapped->address;
        }
      },
      target.value());
}

const Remap* remap_for(const ServerOptions& options, const ip::tcp::endpoint& endpoint) {
  const auto found = std::find_if(options.remaps.begin(), options.remaps.end(),
                                  [&](const Remap& remap) { return remap.from == endpoint; });
  // The pointer refers into options.remaps, so it holds only while that container is alive and
  // unchanged.
  return found == options.remaps.end() ? nullptr : &*found;
}

TargetDecision denied(std::string reason) {
  // The service value is filler here; it has meaning only when the kind is Virtual.
  return {TargetDecision::Kind::Denied, {}, VirtualService::IpEcho, std::move(reason)};
}

TargetDecision virtual_service(VirtualService service) {
  return {TargetDecision::Kind::Virtual, {}, service, {}};
}

TargetDecision real_endpoint(const ServerOptions& options, const protocol::TargetAddress& target) {
  const auto address = address_of(options, target);
  if (!address) return denied("domain is not in the --map-domain table");
  ip::tcp::endpoint endpoint(*address, target.port());
  if (const Remap* remap = remap_for(options, endpoint)) endpoint = remap->to;
  if (!options.allows(endpoint.address())) {
    return denied(endpoint.address().to_string() + " is outside the allowed networks");
  }
  return {TargetDecision::Kind::Connect, endpoint, VirtualService::IpEcho, {}};
}

}  // namespace

std::string describe_target(const protocol::TargetAddress& target) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, protocol::TargetAddress::Ipv4>) {
          return ip::address_v4(value.address).to_string() + ":" + std::to_string(value.port);
        } else if constexpr (std::is_same_v<T, protocol::TargetAddress::Ipv6>) {
          // The brackets keep the colons of the address apart from the one before the port.
          return "[" + ip::address_v6(value.address).to_string() + "]:" + std::to_string(value.port);
        } else {
          return value.name + ":" + std::to_string(value.port);
        }
      },
      target.value());
}

TargetDecision decide_stream_target(const ServerOptions& options, const protocol::TargetAddress& target) {
  // Matched by name before the domain table is consulted, so a table entry for the echo host does
  // not affect port 80. On other ports the same name is resolved like any domain.
  if (const auto* domain = std::get_if<protocol::TargetAddress::Domain>(&target.value());
      domain != nullptr && domain->name == options.echo_host && domain->port == IP_ECHO_PORT) {
    return virtual_service(VirtualService::IpEcho);
  }
  // Only a literal IPv4 target matches. A domain that the table maps to this address goes on to
  // real_endpoint instead.
  if (const auto* v4 = std::get_if<protocol::TargetAddress::Ipv4>(&target.value());
      v4 != nullptr && ip::tcp::endpoint(ip::address_v4(v4->address), v4->port) == CLIENT_POLICY_ENDPOINT) {
    return virtual_service(VirtualService::ClientPolicy);
  }
  return real_endpoint(options, target);
}

TargetDecision decide_udp_target(const ServerOptions& options, const protocol::TargetAddress& target) {
  if (target.port() == DNS_PORT) {
    const auto address = address_of(options, target);
    if (!address || remap_for(options, ip::tcp::endpoint(*address, DNS_PORT)) == nullptr) {
      return virtual_service(VirtualService::Dns);
    }
  }
  return real_endpoint(options, target);
}

}  // namespace zav::testserver
