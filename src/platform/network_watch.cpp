#include "platform/network_watch.h"

#include <algorithm>

namespace zav::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

const InterfaceState* find_interface(const RoutingTables& tables, std::uint32_t index) {
  const auto found = std::find_if(tables.interfaces.begin(), tables.interfaces.end(),
                                  [index](const InterfaceState& state) { return state.index == index; });
  return found == tables.interfaces.end() ? nullptr : &*found;
}

bool matches(const RouteEntry& route, std::uint32_t address) {
  if (route.prefix_length == 0) return true;
  const std::uint32_t mask = route.prefix_length >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> route.prefix_length);
  return (route.destination & mask) == (address & mask);
}

// The best route to `address` on a running physical interface other than the adapter: the longest
// prefix, then the lowest metric.
std::optional<std::uint32_t> best_route(const RoutingTables& tables, const WatchedPath& path, std::uint32_t address,
                                        std::uint8_t only_prefix_length_up_to) {
  const RouteEntry* best = nullptr;
  for (const auto& route : tables.routes) {
    if (route.prefix_length > only_prefix_length_up_to || !matches(route, address)) continue;
    if (route.interface_index == path.adapter_interface_index) continue;
    const InterfaceState* state = find_interface(tables, route.interface_index);
    if (state == nullptr || !state->running || !state->physical) continue;
    if (best == nullptr || route.prefix_length > best->prefix_length ||
        (route.prefix_length == best->prefix_length && route.metric < best->metric)) {
      best = &route;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->interface_index;
}

std::string interface_name(std::optional<std::uint32_t> index) {
  return index ? "interface " + std::to_string(*index) : std::string("none");
}

}  // namespace

bool is_own_change(const NetworkEvent& event, std::uint32_t adapter_interface_index) {
  return event.interface_index != 0 && event.interface_index == adapter_interface_index;
}

void add_report(std::vector<NetworkEvent>& reports, std::uint32_t interface_index) {
  if (reports.size() < MAX_WAITING_REPORTS) {
    reports.push_back(NetworkEvent{interface_index});
  } else {
    reports.back() = NetworkEvent{};
  }
}

SteadyClock::time_point look_due(SteadyClock::time_point first_change, SteadyClock::time_point last_change,
                                 const WatchTimings& timings) {
  return std::min(last_change + timings.quiet, first_change + timings.longest);
}

RouteView view_of(const RoutingTables& tables, const WatchedPath& path) {
  RouteView view;
  view.default_interface = best_route(tables, path, 0, 0);
  view.server_interface = best_route(tables, path, path.server_address, 32);
  const InterfaceState* physical = find_interface(tables, path.physical_interface_index);
  view.physical_running = physical != nullptr && physical->running;
  view.physical_has_address =
      std::find(tables.interfaces_with_ipv4_address.begin(), tables.interfaces_with_ipv4_address.end(),
                path.physical_interface_index) != tables.interfaces_with_ipv4_address.end();
  return view;
}

std::optional<std::string> network_change_reason(const RouteView& before, const RouteView& now,
                                                 std::uint32_t physical_interface_index) {
  const std::string physical = std::to_string(physical_interface_index);
  if (before.physical_running && !now.physical_running) return "network changed: interface " + physical + " is down";
  if (before.physical_has_address && !now.physical_has_address) {
    return "network changed: interface " + physical + " lost its IPv4 address";
  }
  if (before.default_interface != now.default_interface) {
    return "network changed: default route moved from " + interface_name(before.default_interface) + " to " +
           interface_name(now.default_interface);
  }
  if (before.server_interface != now.server_interface) {
    return "network changed: route to the server moved from " + interface_name(before.server_interface) + " to " +
           interface_name(now.server_interface);
  }
  return std::nullopt;
}

Result<std::optional<std::string>, PlatformError> wait_for_network_change(const WatchedPath& path,
                                                                          const StopToken& stop,
                                                                          const WatchTimings& timings) {
  auto subscription = subscribe_to_network_changes();
  if (!subscription) return unexpected(subscription.error());
  const auto first_tables = read_routing_tables();
  if (!first_tables) return unexpected(first_tables.error());
  const RouteView before = view_of(*first_tables, path);

  std::optional<SteadyClock::time_point> first_change;
  SteadyClock::time_point last_change;
  while (!stop.is_cancelled()) {
    auto wait = timings.poll;
    if (first_change) {
      const auto until_look = look_due(*first_change, last_change, timings) - SteadyClock::now();
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(until_look), std::chrono::milliseconds(0),
                        timings.poll);
    }
    const auto events = (*subscription)->wait(wait);
    if (!events) return unexpected(events.error());
    const auto now = SteadyClock::now();
    for (const auto& event : *events) {
      if (is_own_change(event, path.adapter_interface_index)) continue;
      if (!first_change) first_change = now;
      last_change = now;
    }
    if (!first_change || now < look_due(*first_change, last_change, timings)) continue;
    first_change.reset();
    const auto tables = read_routing_tables();
    if (!tables) return unexpected(tables.error());
    if (auto reason = network_change_reason(before, view_of(*tables, path), path.physical_interface_index)) {
      return reason;
    }
  }
  return std::optional<std::string>();
}

}  // namespace zav::platform
