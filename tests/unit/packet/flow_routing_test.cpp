// Routing decisions as tables: the rules of both modes, the network entries of the split rules,
// and the process-name cache on a clock the test moves.
#include "packet/flow_routing.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace zav::packet {
namespace {

using namespace std::chrono_literals;
using platform::FlowProtocol;

std::uint32_t ipv4(std::string_view text) { return parse_dotted_quad(text).value(); }

TEST(NetworkEntry, PrefixMatches) {
  const struct {
    std::string_view entry;
    std::string_view destination;
    bool matches;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {" 10.0.0.0 / 8 ", "10.1.2.3", true},
      {"10.0.0.0/+8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.9.9.9/8", "10.1.2.3", true},  // bits beyond the prefix are ignored
      {"10.0.0.0", "10.0.0.0", false},    // no prefix: never
      {"10.0.0.0/33", "10.0.0.0", false},
      {"10.0.0.0/", "10.0.0.0", false},
      {"10.0.0/8", "10.0.0.0", false},
      {"::/0", "10.0.0.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"192.0.2.1/32", "192.0.2.1", true},
      {"192.0.2.1/32", "192.0.2.2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_entry_matches(c.entry, ipv4(c.destination)), c.matches) << c.entry << " " << c.destination;
  }
}

config::SplitRules rules(std::string mode) {
  config::SplitRules r;
  r.mode = std::move(mode);
  r.bypass_apps = {"chrome.exe", "system"};
  r.vpn_only_apps = {"firefox.exe"};
  r.bypass_cidrs = {"10.0.0.0/8", "1.2.3.4"};
  r.vpn_only_cidrs = {"172.16.0.0/12"};
  r.bypass_addresses = {ipv4("1.2.3.4")};
  r.vpn_only_addresses = {ipv4("5.6.7.8")};
  return r;
}

TEST(RouteFlow, ExcludeMode) {
  config::SplitConfig split(rules("exclude"));
  split.publish_domain_addresses({ipv4("198.51.100.1")}, {ipv4("198.51.100.2")});
  split.publish_direct_destinations({{{ipv4("100.64.0.0"), 10}, {ipv4("10.0.0.1"), 8}}, {ipv4("192.0.2.9")}});
  const struct {
    std::optional<std::string> name;
    std::string_view destination;
    FlowRoute route;
  } cases[] = {
      {"chrome.exe", "203.0.113.1", FlowRoute::Direct},
      {"C:\\Program Files\\Google\\Chrome\\Application\\Chrome.EXE", "203.0.113.1", FlowRoute::Direct},
      {"xchrome.exe", "203.0.113.1", FlowRoute::Vpn},
      {"System", "203.0.113.1", FlowRoute::Direct},  // lower-cased before the comparison
      {std::nullopt, "10.1.2.3", FlowRoute::Direct},
      {std::nullopt, "1.2.3.4", FlowRoute::Direct},
      {std::nullopt, "198.51.100.1", FlowRoute::Direct},  // a bypass domain's address
      {std::nullopt, "198.51.100.2", FlowRoute::Vpn},     // a VPN-only domain's address does not count here
      {std::nullopt, "192.0.2.9", FlowRoute::Direct},     // a direct address of the server
      {std::nullopt, "100.100.0.1", FlowRoute::Direct},   // in a direct network of the server
      {std::nullopt, "172.16.0.1", FlowRoute::Vpn},
  };
  for (const auto& c : cases) EXPECT_EQ(route_flow(split, c.name, ipv4(c.destination)), c.route) << c.destination;
}

TEST(RouteFlow, DirectNetworksCompareTheMaskedDestination) {
  config::SplitConfig split(config::SplitRules{});
  split.publish_direct_destinations({{{0, 0}}, {}});
  EXPECT_EQ(route_flow(split, std::nullopt, ipv4("203.0.113.1")), FlowRoute::Direct);  // 0.0.0.0/0: everything
  split.publish_direct_destinations({{{ipv4("10.0.0.1"), 8}}, {}});
  EXPECT_EQ(route_flow(split, std::nullopt, ipv4("10.0.0.1")), FlowRoute::Vpn);  // host bits set: nothing
}

TEST(RouteFlow, IncludeMode) {
  config::SplitConfig split(rules("include"));
  split.publish_domain_addresses({ipv4("198.51.100.1")}, {ipv4("198.51.100.2")});
  split.publish_direct_destinations({{{0, 0}}, {ipv4("172.16.0.1")}});
  const struct {
    std::optional<std::string> name;
    std::string_view destination;
    FlowRoute route;
  } cases[] = {
      {"Firefox.exe", "203.0.113.1", FlowRoute::Vpn},
      {"chrome.exe", "203.0.113.1", FlowRoute::Direct},
      {std::nullopt, "5.6.7.8", FlowRoute::Vpn},
      {std::nullopt, "198.51.100.2", FlowRoute::Vpn},
      {std::nullopt, "172.16.0.1", FlowRoute::Vpn},  // a VPN-only network wins; direct destinations are not read
      {std::nullopt, "10.1.2.3", FlowRoute::Direct},
      {std::nullopt, "203.0.113.1", FlowRoute::Direct},
  };
  for (const auto& c : cases) EXPECT_EQ(route_flow(split, c.name, ipv4(c.destination)), c.route) << c.destination;
  EXPECT_TRUE(needs_process_lookup(rules("include")));
  EXPECT_TRUE(needs_process_lookup(rules("Include")));  // not include mode: the bypass list counts
  config::SplitRules without_apps = rules("include");
  without_apps.vpn_only_apps.clear();
  EXPECT_FALSE(needs_process_lookup(without_apps));
}

TEST(ProcessNameCache, EntriesLastTenSecondsPerProtocolAndPort) {
  ProcessNameCache cache;
  const auto start = ProcessNameCache::Clock::time_point{} + 1h;
  cache.store(FlowProtocol::Tcp, 443, "chrome.exe", start);
  EXPECT_EQ(cache.find(FlowProtocol::Tcp, 443, start + 9999ms), "chrome.exe");
  EXPECT_EQ(cache.find(FlowProtocol::Udp, 443, start), std::nullopt) << "TCP and UDP ports are separate";
  EXPECT_EQ(cache.find(FlowProtocol::Tcp, 443, start + 10s), std::nullopt);

  cache.store(FlowProtocol::Udp, 53, "dns.exe", start);
  cache.store(FlowProtocol::Udp, 53, "other.exe", start + 5s);  // replaces
  EXPECT_EQ(cache.find(FlowProtocol::Udp, 53, start + 12s), "other.exe");
  EXPECT_EQ(cache.find(FlowProtocol::Udp, 9, start + 16s), std::nullopt);  // a miss drops what expired
  EXPECT_EQ(cache.find(FlowProtocol::Udp, 53, start + 12s), std::nullopt);
}

}  // namespace
}  // namespace zav::packet
