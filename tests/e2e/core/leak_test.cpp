// What leaves around the tunnel. A witness in the server's namespace answers with the address a
// query came from, and nftables counters at the server's end of the physical link count whatever
// the client sends there besides its own connection to the server. While the tunnel runs, DNS can
// not leave through the physical interface (UDP and TCP, IPv4 and IPv6) and goes through the
// tunnel instead; IPv6 is refused at once and never reaches the physical link; traffic to the
// server's own address goes through the tunnel while the core's connection to it does not. The
// exposures the design accepts (the local network, more specific routes pushed by that network)
// are measured, not prevented: README.md, "Security".
#include <signal.h>

#include "full_tunnel_fixture.h"

namespace zav::test {
namespace {

const std::pair<long, long> NOTHING{0, 0};

// The client's own address on the physical link, as a witness at `host` sees it.
std::string client_address_for(std::string_view host) {
  return host.find(':') == std::string_view::npos ? CLIENT_ADDRESS : "fd02::2";
}

// The physical ways to a resolver: on the link (the local network's own resolver, IPv4 and IPv6)
// and off the link through a socket bound to the physical interface, as a program that picks
// its interface itself does.
struct PhysicalDns {
  const char* host;
  const char* device;
};
constexpr PhysicalDns PHYSICAL_DNS[] = {
    {"10.202.0.1", ""}, {"fd02::1", ""}, {"198.51.100.53", "zpc0"}, {"2001:db8::53", "zpc0"}};

TEST_F(FullTunnel, DnsLeavesOnlyThroughTheTunnel) {
  add_physical_ipv6();
  start_witness({{"10.202.0.1", 53}, {"fd02::1", 53}, {"198.51.100.53", 53}, {"2001:db8::53", 53}});
  // Without the tunnel every physical way works.
  for (const auto& dns : PHYSICAL_DNS) {
    for (const char* protocol : {"udp", "tcp"}) {
      EXPECT_EQ(ask(protocol, dns.host, 53, dns.device), client_address_for(dns.host)) << protocol << " " << dns.host;
    }
  }
  // Through the tunnel the reference server takes port 53 of 1.1.1.1 to the witness.
  auto core = start_tunnel({"--remap", "1.1.1.1:53=10.202.0.1:53"});
  install_physical_witness();
  // A datagram is refused as it is sent, a connection is reset at once (an application that
  // waited for its connect time-out instead would hold up its fall-back to the tunnel's resolver).
  for (const auto& dns : PHYSICAL_DNS) {
    EXPECT_EQ(ask("udp", dns.host, 53, dns.device), "blocked") << dns.host;
    EXPECT_EQ(ask("tcp", dns.host, 53, dns.device), "refused") << dns.host;
  }
  EXPECT_EQ(ask("udp", "1.1.1.1", 53), "10.202.0.1");
  EXPECT_EQ(ask("tcp", "1.1.1.1", 53), "10.202.0.1");
  // An IPv6 resolver off the link follows the tunnel's routes and is refused there.
  EXPECT_EQ(ask("udp", "2001:db8::53", 53), "refused");
  EXPECT_EQ(ask("tcp", "2001:db8::53", 53), "refused");
  EXPECT_EQ(packets_around_the_tunnel(), NOTHING);

  // A clean stop takes the guard away.
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
  EXPECT_FALSE(dns_guard_present());
  EXPECT_EQ(ask("udp", "10.202.0.1", 53), "10.202.0.2");
  EXPECT_EQ(ask("tcp", "fd02::1", 53), "fd02::2");

  // So does the end of a core that is killed and cleans nothing up: the rules belong to the
  // process, and the adapter with its routes goes with it.
  CoreProcess killed(core_argv(), line_of(config()));
  ASSERT_TRUE(killed.wait_for("CONNECTED")) << killed.stderr_text();
  ASSERT_TRUE(dns_guard_present());
  EXPECT_EQ(ask("udp", "10.202.0.1", 53), "blocked");
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
  EXPECT_EQ(killed.wait_exit(10s), -1);
  EXPECT_FALSE(dns_guard_present());
  EXPECT_FALSE(adapter_present());
  EXPECT_EQ(client_->ip_output("route show").find("zav0"), std::string::npos);
  EXPECT_EQ(ask("udp", "10.202.0.1", 53), "10.202.0.2");
  EXPECT_EQ(ask("tcp", "198.51.100.53", 53, "zpc0"), "10.202.0.2");
}

// The physical link carries IPv6 and a default route for it, so an application's IPv6 would have
// a way out; the tunnel's IPv6 half-default routes take it to the adapter, which refuses it.
TEST_F(FullTunnel, Ipv6IsRefusedAndNeverReachesThePhysicalLink) {
  add_physical_ipv6();
  start_witness({{"2001:db8::80", 7}});
  ASSERT_EQ(ask("tcp", "2001:db8::80", 7), "fd02::2");
  auto core = start_tunnel();
  install_physical_witness();
  // "refused" is the reset or the port-unreachable message: a time-out would read "silence".
  EXPECT_EQ(ask("tcp", "2001:db8::80", 7), "refused");
  EXPECT_EQ(ask("udp", "2001:db8::80", 7), "refused");
  EXPECT_NE(shell("ip netns exec " + client_->name() + " ping -6 -c 2 -W 1 2001:db8::80"), 0);
  EXPECT_EQ(packets_around_the_tunnel(), NOTHING);
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

// The server is off the link, behind the client's gateway. The core's connection to it is pinned
// to the physical interface; an application's traffic to the same address is not, and goes
// through the tunnel.
TEST_F(FullTunnel, TrafficToTheServerAddressGoesThroughTheTunnel) {
  constexpr const char* OFF_LINK_SERVER = "198.51.100.10";
  start_witness({{OFF_LINK_SERVER, 8081}});
  auto configuration = config();
  configuration["server_address"] = std::string(OFF_LINK_SERVER) + ":443";
  auto core = start_tunnel({"--listen", std::string(OFF_LINK_SERVER) + ":443", "--allow",
                            std::string(OFF_LINK_SERVER) + "/32"},
                           configuration);
  install_physical_witness();
  // The reference server reaches its own address from that address.
  EXPECT_EQ(ask("tcp", OFF_LINK_SERVER, 8081), OFF_LINK_SERVER);
  EXPECT_EQ(ask("udp", OFF_LINK_SERVER, 8081), OFF_LINK_SERVER);
  const auto session = shell_output("ip netns exec " + server_->name() + " ss -Htn state established sport = :443");
  EXPECT_NE(session.find(std::string(CLIENT_ADDRESS) + ":"), std::string::npos) << session;
  EXPECT_EQ(packets_around_the_tunnel(), NOTHING);
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

// Exposures by design: the tunnel takes traffic with two half-default routes per family, and no
// filter blocks the physical interface (only port 53). What the local network reaches on its own
// link, and whatever a more specific route it pushes covers (a hostile DHCP server's classless
// static routes, a router advertisement's route information), leaves outside the tunnel with the
// client's own address, IPv6 included. DNS stays protected.
TEST_F(FullTunnel, LocalNetworkAndPushedRoutesBypassTheTunnel) {
  add_physical_ipv6();
  start_witness({{"10.202.0.1", 7}, {"fd02::1", 7}, {"203.0.113.90", 7}, {"203.0.113.90", 53}, {"2001:db8::90", 7}});
  auto core = start_tunnel({"--remap", "203.0.113.90:7=10.202.0.1:7"});
  install_physical_witness();
  EXPECT_EQ(ask("tcp", "203.0.113.90", 7), "10.202.0.1");
  EXPECT_EQ(ask("udp", "203.0.113.90", 7), "10.202.0.1");
  EXPECT_EQ(ask("tcp", "2001:db8::90", 7), "refused");
  EXPECT_EQ(packets_around_the_tunnel(), NOTHING);

  // The local network itself.
  EXPECT_EQ(ask("tcp", "10.202.0.1", 7), CLIENT_ADDRESS);
  EXPECT_EQ(ask("udp", "fd02::1", 7), "fd02::2");
  const auto local = packets_around_the_tunnel();
  EXPECT_GT(local.first, 0);
  EXPECT_GT(local.second, 0);

  // Routes the local network pushes, more specific than the tunnel's.
  reset_physical_witness();
  ASSERT_TRUE(client_->ip("route add 203.0.113.0/24 via 10.202.0.1 dev zpc0"));
  ASSERT_TRUE(client_->ip("-6 route add 2001:db8::/32 via fd02::1 dev zpc0"));
  EXPECT_EQ(ask("tcp", "203.0.113.90", 7), CLIENT_ADDRESS);
  EXPECT_EQ(ask("udp", "203.0.113.90", 7), CLIENT_ADDRESS);
  EXPECT_EQ(ask("tcp", "2001:db8::90", 7), "fd02::2");
  EXPECT_EQ(ask("udp", "203.0.113.90", 53), "blocked");
  const auto pushed = packets_around_the_tunnel();
  EXPECT_GT(pushed.first, 0);
  EXPECT_GT(pushed.second, 0);
  std::cout << "around the tunnel: local network " << local.first << " IPv4 + " << local.second
            << " IPv6 packets; pushed routes " << pushed.first << " IPv4 + " << pushed.second << " IPv6 packets\n";
  EXPECT_FALSE(core->wait_for("RECONNECTING", 1s));
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

}  // namespace
}  // namespace zav::test
