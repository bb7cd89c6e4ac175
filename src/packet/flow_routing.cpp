#include "packet/flow_routing.h"

#include <algorithm>

#include "common/text.h"
#include "common/unicode.h"

namespace zav::packet {
namespace {

std::optional<std::uint8_t> parse_prefix_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 2) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 32) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

bool in_prefix(std::uint32_t destination, std::uint32_t network, std::uint8_t length) {
  const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  return (destination & mask) == (network & mask);
}

bool any_network_matches(const std::vector<std::string>& entries, std::uint32_t destination) {
  return std::any_of(entries.begin(), entries.end(),
                     [destination](const std::string& entry) { return network_entry_matches(entry, destination); });
}

bool application_matches(const std::vector<std::string>& entries, const std::optional<std::string>& name) {
  if (!name) return false;
  return std::any_of(entries.begin(), entries.end(), [&name](const std::string& entry) {
    if (*name == entry) return true;
    return name->size() > entry.size() && name->ends_with(entry) && (*name)[name->size() - entry.size() - 1] == '\\';
  });
}

// The server's direct networks compare the destination masked to the prefix with the network as
// given, so a network with host bits set matches nothing.
bool in_direct_network(const std::vector<config::Ipv4Prefix>& networks, std::uint32_t destination) {
  return std::any_of(networks.begin(), networks.end(), [destination](const config::Ipv4Prefix& prefix) {
    const std::uint32_t mask = prefix.length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix.length);
    return (destination & mask) == prefix.network;
  });
}

}  // namespace

bool needs_process_lookup(const config::SplitRules& rules) {
  return rules.include_mode() ? !rules.vpn_only_apps.empty() : !rules.bypass_apps.empty();
}

bool network_entry_matches(std::string_view entry, std::uint32_t destination) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  const auto address = parse_dotted_quad(trim_white_space(entry.substr(0, slash)));
  const auto length = parse_prefix_length(trim_white_space(entry.substr(slash + 1)));
  return address && length && in_prefix(destination, *address, *length);
}

FlowRoute route_flow(const config::SplitConfig& split, const std::optional<std::string>& process_name,
                     std::uint32_t destination) {
  const auto& rules = split.rules();
  const std::optional<std::string> name = process_name ? std::optional(lower_case(*process_name)) : std::nullopt;
  if (rules.include_mode()) {
    const bool vpn = application_matches(rules.vpn_only_apps, name) || rules.vpn_only_addresses.contains(destination) ||
                     split.read_published([destination](const config::PublishedRoutes& published) {
                       return published.vpn_only_domain_addresses.contains(destination);
                     }) ||
                     any_network_matches(rules.vpn_only_cidrs, destination);
    return vpn ? FlowRoute::Vpn : FlowRoute::Direct;
  }
  const bool direct = application_matches(rules.bypass_apps, name) || rules.bypass_addresses.contains(destination) ||
                      any_network_matches(rules.bypass_cidrs, destination) ||
                      split.read_published([destination](const config::PublishedRoutes& published) {
                        return published.bypass_domain_addresses.contains(destination) ||
                               published.direct.addresses.contains(destination) ||
                               in_direct_network(published.direct.networks, destination);
                      });
  return direct ? FlowRoute::Direct : FlowRoute::Vpn;
}

std::uint32_t ProcessNameCache::key_of(platform::FlowProtocol protocol, std::uint16_t port) {
  return (protocol == platform::FlowProtocol::Tcp ? 0x10000u : 0x20000u) | port;
}

std::optional<std::string> ProcessNameCache::find(platform::FlowProtocol protocol, std::uint16_t port,
                                                  Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (const auto entry = entries_.find(key_of(protocol, port)); entry != entries_.end() && now < entry->second.expiry) {
    return entry->second.name;
  }
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.expiry <= now; });
  return std::nullopt;
}

void ProcessNameCache::store(platform::FlowProtocol protocol, std::uint16_t port, std::string name,
                             Clock::time_point looked_up_at) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(key_of(protocol, port), Entry{looked_up_at + ENTRY_LIFETIME, std::move(name)});
}

std::optional<std::string> lookup_process_name(ProcessNameCache& cache, platform::FlowProtocol protocol,
                                               std::uint16_t port) {
  const auto now = ProcessNameCache::Clock::now();
  if (auto cached = cache.find(protocol, port, now)) return cached;
  const auto pid = platform::owner_of_local_port(protocol, port);
  if (!pid) return std::nullopt;
  auto name = *pid == 0 || *pid == 4 ? std::optional<std::string>("System") : platform::process_name_for_pid(*pid);
  if (!name) return std::nullopt;
  cache.store(protocol, port, *name, now);
  return name;
}

}  // namespace zav::packet
