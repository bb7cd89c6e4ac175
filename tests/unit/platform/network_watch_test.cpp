/*
 * Tests the steps by which a network watch decides that a tunnel's path is no longer good. Routing
 * tables are reduced to a view of the path, two views are compared to give a reason or none, and
 * change reports are filtered, capped and debounced before a look is due. These steps are tested
 * on made-up tables and times, without touching the network. The last test reads the host's real
 * tables and starts a real watch that has already been stopped.
 */
#include "platform/network_watch.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zav::platform {
namespace {

using namespace std::chrono_literals;

// Interfaces 1 (loopback), 3 and 5 (physical), 9 (the core's adapter).
constexpr WatchedPath PATH{.server_address = 0xCB007107,  // 203.0.113.7
                           .physical_interface_index = 3,
                           .adapter_interface_index = 9};

// An interface is index, running, physical; a route is destination, prefix length, interface,
// metric. The cases below change entries by position, so keep the order: routes 0 and 1 are the
// default routes of interfaces 3 and 5, and interface 3 is the second interface entry.
RoutingTables two_links() {
  RoutingTables tables;
  tables.interfaces = {{1, true, false}, {3, true, true}, {5, true, true}, {9, true, false}};
  tables.interfaces_with_ipv4_address = {1, 3, 5, 9};
  tables.routes = {
      {0, 0, 3, 100},          {0, 0, 5, 600},           // default routes
      {0xC0A80100, 24, 3, 0},  {0xC0A80200, 24, 5, 0},   // the links' own networks
      {0, 1, 9, 1},            {0x80000000, 1, 9, 1},     // the adapter's half-default routes
      {0x7F000000, 8, 1, 0},
  };
  return tables;
}

TEST(NetworkWatchView, PicksRoutesAsTheSystemWouldWithoutTheAdapter) {
  struct Case {
    const char* name;
    void (*change)(RoutingTables&);
    RouteView expected;
  };
  // With both links up, metric 100 beats 600 and interface 3 wins; lowering the second metric to
  // 50 turns that round. Losing carrier moves the routes to interface 5, while losing the address
  // leaves them on 3 and shows only in the last flag.
  const Case cases[] = {
      {"both links up", [](RoutingTables&) {}, {3u, 3u, true, true}},
      {"a lower metric on the second link",
       [](RoutingTables& t) { t.routes[1].metric = 50; },
       {5u, 5u, true, true}},
      {"the first link's default route removed",
       [](RoutingTables& t) { t.routes.erase(t.routes.begin()); },
       {5u, 5u, true, true}},
      {"the first link without carrier", [](RoutingTables& t) { t.interfaces[1].running = false; },
       {5u, 5u, false, true}},
      {"the first link without its address", [](RoutingTables& t) { t.interfaces_with_ipv4_address = {1, 5, 9}; },
       {3u, 3u, true, false}},
      {"a host route to the server on the second link",
       [](RoutingTables& t) { t.routes.push_back({PATH.server_address, 32, 5, 0}); },
       {3u, 5u, true, true}},
      {"a route to the server on a loopback or tunnel device is no way out",
       [](RoutingTables& t) {
         t.routes.push_back({PATH.server_address, 32, 1, 0});
         t.routes.push_back({0xCB007100, 24, 9, 0});
       },
       {3u, 3u, true, true}},
      {"no physical default route left",
       [](RoutingTables& t) {
         // What remains on the physical links are their own /24 networks, and neither contains the
         // server.
         t.routes.erase(t.routes.begin(), t.routes.begin() + 2);
       },
       {std::nullopt, std::nullopt, true, true}},
      {"an interface that is gone", [](RoutingTables& t) { t.interfaces.erase(t.interfaces.begin() + 1); },
       {5u, 5u, false, true}},
  };
  for (const auto& c : cases) {
    // Fresh tables for each case, so that one change does not carry into the next.
    RoutingTables tables = two_links();
    c.change(tables);
    const RouteView view = view_of(tables, PATH);
    EXPECT_EQ(view.default_interface, c.expected.default_interface) << c.name;
    EXPECT_EQ(view.server_interface, c.expected.server_interface) << c.name;
    EXPECT_EQ(view.physical_running, c.expected.physical_running) << c.name;
    EXPECT_EQ(view.physical_has_address, c.expected.physical_has_address) << c.name;
  }
}

TEST(NetworkWatchDecision, EndsThePathOnlyWhenItsWayToTheServerChanged) {
  const RouteView before{3u, 3u, true, true};
  struct Case {
    RouteView now;
    std::optional<std::string> reason;
  };
  // When several things changed at once, the interface being down is the reason given: the fourth
  // case also lost its address and both routes, yet reports only that.
  const Case cases[] = {
      {{3u, 3u, true, true}, std::nullopt},
      {{3u, 3u, false, true}, "network changed: interface 3 is down"},
      {{3u, 3u, true, false}, "network changed: interface 3 lost its IPv4 address"},
      {{5u, 5u, false, false}, "network changed: interface 3 is down"},
      {{5u, 3u, true, true}, "network changed: default route moved from interface 3 to interface 5"},
      {{std::nullopt, 3u, true, true}, "network changed: default route moved from interface 3 to none"},
      {{3u, 5u, true, true}, "network changed: route to the server moved from interface 3 to interface 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_change_reason(before, c.now, 3), c.reason) << c.reason.value_or("no change");
  }
  // What was already so when the path began is no change: the path works as it is.
  const RouteView odd_start{std::nullopt, 5u, false, false};
  EXPECT_EQ(network_change_reason(odd_start, odd_start, 3), std::nullopt);
}

TEST(NetworkWatchChanges, TheAdaptersOwnChangesAreIgnored) {
  struct Case {
    std::uint32_t interface_index;
    bool own;
  };
  // Index 0 names no interface and must not pass for the adapter's own change, since a folded
  // flood of reports is marked with it.
  for (const auto& c : {Case{9, true}, Case{3, false}, Case{5, false}, Case{0, false}}) {
    EXPECT_EQ(is_own_change(NetworkEvent{c.interface_index}, PATH.adapter_interface_index), c.own)
        << "interface " << c.interface_index;
  }
}

TEST(NetworkWatchChanges, AFloodOfReportsFoldsIntoOneFullLook) {
  std::vector<NetworkEvent> reports;
  // Six reports more than fit, all for interface 3. The list stays at its cap, the early reports
  // are kept, and the last entry becomes 0 to ask for a look at everything.
  for (std::size_t i = 0; i < MAX_WAITING_REPORTS + 6; ++i) add_report(reports, 3);
  ASSERT_EQ(reports.size(), MAX_WAITING_REPORTS);
  EXPECT_EQ(reports.front().interface_index, 3u);
  EXPECT_EQ(reports.back().interface_index, 0u);
}

TEST(NetworkWatchDebounce, LooksOnceABurstSettlesOrHasLastedTooLong) {
  const WatchTimings timings{.quiet = 300ms, .longest = 1000ms};
  const std::chrono::steady_clock::time_point start;
  struct Case {
    std::chrono::milliseconds last_change;
    std::chrono::milliseconds look;
  };
  // The look is due at the earlier of last report plus quiet time and start plus longest wait. A
  // report at 690 ms gives 990 ms; one at 800 ms would give 1100 ms and is held to 1000 ms.
  const Case cases[] = {
      {0ms, 300ms},     // a single report
      {250ms, 550ms},   // a burst: the quiet time counts from its last report
      {690ms, 990ms},
      {800ms, 1000ms},  // reports that keep coming: looked at after the longest wait
      {5000ms, 1000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(look_due(start, start + c.last_change, timings) - start, c.look) << c.last_change.count() << " ms";
  }
}

// The host's own tables: a loopback interface that runs, has an IPv4 address and is no physical
// link; and a watch that subscribes, looks and ends at once when it is stopped.
TEST(NetworkWatchSystem, ReadsTheHostsTablesAndEndsWhenStopped) {
  const auto tables = read_routing_tables();
  ASSERT_TRUE(tables) << tables.error().full_message();
  const auto loopback = std::find_if(tables->interfaces.begin(), tables->interfaces.end(), [&](const InterfaceState& s) {
    return s.running && !s.physical &&
           std::find(tables->interfaces_with_ipv4_address.begin(), tables->interfaces_with_ipv4_address.end(),
                     s.index) != tables->interfaces_with_ipv4_address.end();
  });
  EXPECT_NE(loopback, tables->interfaces.end());

  // Stopped before the wait begins, so the call must return without any network change. A stop is
  // a success without a reason, not an error, and callers can tell it from a change that way.
  StopToken stop;
  stop.cancel();
  const auto outcome = wait_for_network_change(PATH, stop);
  ASSERT_TRUE(outcome) << outcome.error().full_message();
  EXPECT_EQ(*outcome, std::nullopt);
}

}  // namespace
}  // namespace zav::platform
