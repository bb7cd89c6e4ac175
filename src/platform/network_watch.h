#pragma once
// Watches the physical network under a path: the system reports link, IPv4 address and IPv4 route
// changes (rtnetlink on Linux, the IP Helper notifications on Windows); after a burst has settled,
// a fresh look at the routing tables decides whether the path's way to the server changed. Changes
// on the core's own adapter (its addresses, its half-default routes) are not looked at. The
// decision, the debounce and the route choice are pure and shared by every backend; a backend
// only subscribes and reads the tables.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/stop_token.h"
#include "platform/platform_error.h"

namespace zav::platform {

// What the watch is about: the server (IPv4, host byte order), the interface the path's sockets
// are pinned to, and the core's adapter, whose changes are the core's own.
struct WatchedPath {
  std::uint32_t server_address = 0;
  std::uint32_t physical_interface_index = 0;
  std::uint32_t adapter_interface_index = 0;
};

struct WatchTimings {
  // A look is taken once no change came for `quiet`, and at the latest `longest` after the first
  // change of a burst, so that a chattering network is still looked at.
  std::chrono::milliseconds quiet{300};
  std::chrono::milliseconds longest{1000};
  // How often the watch sees its stop token.
  std::chrono::milliseconds poll{100};
};

// One change the system reported: the interface it concerns (0 when it names none, or when the
// system dropped reports and everything must be looked at again).
struct NetworkEvent {
  std::uint32_t interface_index = 0;
};

// The routing tables as far as the decision needs them.
struct InterfaceState {
  std::uint32_t index = 0;
  // Administratively up with a carrier (operationally up on Windows).
  bool running = false;
  // Loopback and tunnel devices never carry the physical path.
  bool physical = false;
};
struct RouteEntry {
  std::uint32_t destination = 0;  // host byte order
  std::uint8_t prefix_length = 0;
  std::uint32_t interface_index = 0;
  std::uint32_t metric = 0;
};
struct RoutingTables {
  std::vector<InterfaceState> interfaces;
  std::vector<std::uint32_t> interfaces_with_ipv4_address;
  // Unicast routes of the main table (IPv4).
  std::vector<RouteEntry> routes;
};

// What the path depends on, read from the tables. Interfaces are indexes; nullopt is none.
struct RouteView {
  // The lowest-metric default route on a running physical interface (as discovery picks it).
  std::optional<std::uint32_t> default_interface;
  // Where a packet to the server would leave if the adapter's routes were not there: the longest
  // matching prefix, then the lowest metric, among routes on running physical interfaces.
  std::optional<std::uint32_t> server_interface;
  bool physical_running = false;
  bool physical_has_address = false;
};

// Changes on the adapter are the core's own; everything else may matter.
bool is_own_change(const NetworkEvent& event, std::uint32_t adapter_interface_index);

// When the look at a burst that began at `first_change` and last changed at `last_change` is due.
std::chrono::steady_clock::time_point look_due(std::chrono::steady_clock::time_point first_change,
                                               std::chrono::steady_clock::time_point last_change,
                                               const WatchTimings& timings);

RouteView view_of(const RoutingTables& tables, const WatchedPath& path);

// Why the path must be rebuilt, comparing the view when the path began with the view now; nullopt
// when its way to the server is the same. "network changed: " and what changed.
std::optional<std::string> network_change_reason(const RouteView& before, const RouteView& now,
                                                 std::uint32_t physical_interface_index);

// Reports a subscription holds for the watch: beyond this many they fold into one that asks for a
// full look, so a flood of reports holds no more.
inline constexpr std::size_t MAX_WAITING_REPORTS = 64;
void add_report(std::vector<NetworkEvent>& reports, std::uint32_t interface_index);

// The system's change reports, subscribed for as long as the object lives (backend).
class NetworkSubscription {
 public:
  virtual ~NetworkSubscription() = default;
  // The changes reported within `wait` (none when nothing came).
  virtual Result<std::vector<NetworkEvent>, PlatformError> wait(std::chrono::milliseconds wait) = 0;
};
Result<std::unique_ptr<NetworkSubscription>, PlatformError> subscribe_to_network_changes();

// A fresh read of the interfaces, their IPv4 addresses and the IPv4 main routing table (backend).
Result<RoutingTables, PlatformError> read_routing_tables();

// Blocks until the path's way to the server changed (the reason) or `stop` is cancelled (nullopt,
// within one poll). Subscribes before it takes the first look, so no change in between is missed.
// Run it on a thread of its own.
Result<std::optional<std::string>, PlatformError> wait_for_network_change(const WatchedPath& path,
                                                                          const StopToken& stop,
                                                                          const WatchTimings& timings = {});

}  // namespace zav::platform
