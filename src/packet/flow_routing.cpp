#include "packet/flow_routing.h"

#include <algorithm>

#include "common/unicode.h"

namespace zav::packet {
namespace {

bool application_matches(const std::vector<std::string>& entries, const std::optional<std::string>& name) {
  if (!name) return false;
  return std::any_of(entries.begin(), entries.end(), [&name](const std::string& entry) {
    if (*name == entry) return true;
    return name->size() > entry.size() && name->ends_with(entry) && (*name)[name->size() - entry.size() - 1] == '\\';
  });
}

}  // namespace

bool needs_process_lookup(const config::SplitRules& rules) {
  return rules.include_mode() ? !rules.vpn_only_apps.empty() : !rules.bypass_apps.empty();
}

bool network_entry_matches(std::string_view entry, std::uint32_t destination) {
  const auto network = config::parse_network_entry(entry);
  return network && contains(*network, destination);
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
                     in_any(split.vpn_only_networks(), destination);
    return vpn ? FlowRoute::Vpn : FlowRoute::Direct;
  }
  const bool direct = application_matches(rules.bypass_apps, name) || rules.bypass_addresses.contains(destination) ||
                      in_any(split.bypass_networks(), destination) ||
                      split.read_published([destination](const config::PublishedRoutes& published) {
                        return published.bypass_domain_addresses.contains(destination) ||
                               published.direct.addresses.contains(destination) ||
                               in_any(published.direct.networks, destination);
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
