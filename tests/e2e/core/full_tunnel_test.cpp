// Application traffic through a tunnel run: curl in the core's namespace reaches a web server in
// the server's namespace by a public-looking address through the reference server, a DNS query
// goes through the tunnel to the server's DNS responder, and a destination listed in the split
// rules leaves straight through the physical interface with the client's real address. Faults of
// one flow (an application's abort, a target's reset, one connection too many, a malformed
// packet, IPv6) reach that flow alone; bulk transfers survive a lossy physical path; faults of the
// server end the path and the tunnel comes back.
#include "full_tunnel_fixture.h"
#include "nft.h"

namespace zav::test {
namespace {

TEST_F(FullTunnel, WebDnsAndDirectFlows) {
  // DNS stays in the tunnel even when its server is listed for direct routing.
  split_rules(std::string(R"({"bypass_cidrs":[")") + DIRECT_ADDRESS + R"(/32","1.1.1.1/32"]})");
  auto core = start_tunnel();
  // A run over TLS never maps the QUIC stack's libraries, and the DNS guard's rule library is gone
  // once its rules are in.
  const auto maps = read_text("/proc/" + std::to_string(core->pid()) + "/maps");
  ASSERT_NE(maps.find("libssl"), std::string::npos) << maps;
  for (const char* library : {"libgnutls", "libngtcp2", "libnftables"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }

  const std::string tunnelled = std::string("http://") + TUNNELLED_ADDRESS;
  // A download and an upload, each checked byte for byte.
  EXPECT_EQ(download_digest(), sha256_of(work_ / "blob"));
  EXPECT_EQ(curl("--data-binary @" + (work_ / "upload").string() + " " + tunnelled + "/upload"),
            sha256_of(work_ / "upload"));
  // Through the tunnel the web server sees the reference server; directly, the client itself.
  EXPECT_EQ(curl(tunnelled + "/whoami"), "10.202.0.1");
  EXPECT_EQ(curl(std::string("http://") + DIRECT_ADDRESS + ":" + WEB_PORT + "/whoami"), CLIENT_ADDRESS);

  // The reference server's DNS responder answers every A query through the tunnel.
  const auto answer = shell_output("ip netns exec " + client_->name() +
                                   " dig +short +time=5 +tries=1 @1.1.1.1 anything.example A 2>&1");
  EXPECT_EQ(answer, "192.0.2.1\n");

  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

// With TLS to the server refused, the run goes through the web tunnel's HTTPS front, and
// application traffic passes both TLS layers intact.
TEST_F(FullTunnel, WebTunnelCarriesTheRunWhenTlsIsRefused) {
  client_etc_file("hosts", "127.0.0.1 localhost\n");
  client_etc_file("resolv.conf", std::string("nameserver ") + SERVER_ADDRESS + "\n");
  ASSERT_EQ(server_->exec(nft_filter("zavtest", {"input tcp dport 443 reject with tcp reset"})), 0);
  auto core = start_tunnel({"--web-tunnel-listen", std::string(SERVER_ADDRESS) + ":8443", "--web-tunnel-path",
                            "/zav-tunnel"},
                           web_tunnel_config());
  const auto tokens = core->lines();
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), "TRANSPORT_HTTPS"), tokens.end()) << core->stderr_text();

  EXPECT_EQ(download_digest(), sha256_of(work_ / "blob"));
  EXPECT_EQ(curl("--data-binary @" + (work_ / "upload").string() + " http://" + TUNNELLED_ADDRESS + "/upload"),
            sha256_of(work_ / "upload"));
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

// With TLS to the server refused, the run goes over QUIC, and a download and an upload pass intact
// although the UDP path loses packets both ways.
TEST_F(FullTunnel, QuicCarriesTheRunWhenTlsIsRefusedOverALossyPath) {
  ASSERT_EQ(server_->exec(nft_filter("zavtest", {"input tcp dport 443 reject with tcp reset",
                                                 "input udp dport 443 numgen random mod 100 < 3 counter drop",
                                                 "output udp sport 443 numgen random mod 100 < 3 counter drop"})),
            0);
  auto core = start_tunnel({"--quic-listen", std::string(SERVER_ADDRESS) + ":443"});
  const auto tokens = core->lines();
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), "TRANSPORT_QUIC"), tokens.end()) << core->stderr_text();

  EXPECT_EQ(download_digest(), sha256_of(work_ / "blob"));
  EXPECT_EQ(curl("--data-binary @" + (work_ / "upload").string() + " http://" + TUNNELLED_ADDRESS + "/upload"),
            sha256_of(work_ / "upload"));
  const auto dropped = shell_output("ip netns exec " + server_->name() + " nft list table inet zavtest");
  EXPECT_EQ(dropped.find("counter packets 0 "), std::string::npos) << dropped;
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

TEST_F(FullTunnel, FaultsOfOneFlowStayWithThatFlow) {
  auto core = start_tunnel();
  const std::string host = TUNNELLED_ADDRESS;
  // An application that aborts a download while the server is still sending.
  EXPECT_EQ(flows("abort " + host), "aborted\n");
  // A target that resets its connection mid-response: the application sees a reset, not an end.
  const auto cut = curl("-o /dev/null http://" + host + "/cut");
  EXPECT_NE(cut.find("Connection reset by peer"), std::string::npos) << cut;
  // One connection more than there are relays: the last is reset, the others are served.
  EXPECT_EQ(flows("connections " + host + " 129"), "reset data\n");
  // A packet the stack cannot parse, from any local program.
  EXPECT_EQ(flows("malformed zav0"), "sent\n");
  // IPv6 is refused at once: a reset for TCP, port unreachable for UDP.
  EXPECT_EQ(flows("ipv6-tcp 2001:db8::80"), "refused\n");
  EXPECT_EQ(flows("ipv6-udp 2001:db8::80"), "refused\n");

  EXPECT_EQ(download_digest(), sha256_of(work_ / "blob"));
  // None of it ended the path.
  EXPECT_FALSE(core->wait_for("RECONNECTING", 3s))
      << read_text(work_ / "server.err")
      << shell_output("find " + (work_ / "appdata").string() + " -name core.log -exec tail -20 {} +");
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

// iperf3 both ways through the tunnel, with a share of the physical path's packets lost in both
// directions: TCP over the session's TLS connection recovers, the transfers complete in full, and
// a download and an upload arrive intact.
class LossyPath : public FullTunnel, public testing::WithParamInterface<int> {};

TEST_P(LossyPath, BulkTransfersCompleteIntact) {
  auto core = start_tunnel({"--remap", "203.0.113.81:5201=10.202.0.1:5201"});
  const auto drop = [&](const Netns& ns, const char* device) {
    const std::string rule = "output oifname \"" + std::string(device) + "\" numgen random mod 100 < " +
                             std::to_string(GetParam()) + " counter drop";
    return ns.exec(nft_filter("zav_test_loss", {rule}));
  };
  ASSERT_EQ(drop(*server_, "zps0"), 0);
  ASSERT_EQ(drop(*client_, "zpc0"), 0);
  const auto iperf = [&](const std::string& direction) {
    BackgroundProcess server({"/usr/bin/env", "ip", "netns", "exec", server_->name(), "iperf3", "-s", "-1", "-B",
                              "10.202.0.1"});
    std::this_thread::sleep_for(300ms);
    return shell_output("ip netns exec " + client_->name() + " iperf3 -c 203.0.113.81 -t 2 -J " + direction +
                        " 2>&1 | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                        "print(d[\"end\"][\"sum_received\"][\"bytes\"] > 0, d.get(\"error\", \"\"))'");
  };
  EXPECT_EQ(iperf(""), "True \n");
  EXPECT_EQ(iperf("-R"), "True \n");
  EXPECT_EQ(download_digest(), sha256_of(work_ / "blob"));
  EXPECT_EQ(curl("--data-binary @" + (work_ / "upload").string() + " http://" + TUNNELLED_ADDRESS + "/upload"),
            sha256_of(work_ / "upload"));
  for (const Netns* ns : {server_.get(), client_.get()}) {
    const auto dropped = shell_output("ip netns exec " + ns->name() + " nft list table inet zav_test_loss");
    EXPECT_EQ(dropped.find("counter packets 0 "), std::string::npos) << dropped;
    if (const auto at = dropped.find("counter packets"); at != std::string::npos) {
      std::cout << GetParam() << "% loss, " << ns->name() << ": " << dropped.substr(at, dropped.find('\n', at) - at)
                << "\n";
    }
  }
  EXPECT_FALSE(core->wait_for("RECONNECTING", 1s));
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Percent, LossyPath, testing::Values(1, 2, 5));

// The server dies and comes back: a download under way is reset as the path ends (it does not
// hang), the path is rebuilt on the same adapter, the tunnel carries traffic again, and a stop
// removes it all. The download never ends by itself, however much the buffers on its way hold.
// In the gap the adapter, its routes and the DNS guard stay, and nothing goes around the tunnel.
TEST_F(FullTunnel, ServerRestartBringsTheTunnelBack) {
  auto core = start_tunnel();
  install_physical_witness();
  const auto download = background_flow(std::string("slow-download ") + TUNNELLED_ADDRESS);
  ASSERT_EQ(download->read_line(10s), "reading");
  server_process_->kill_now();
  ASSERT_TRUE(core->wait_for("RECONNECTING", 20s)) << core->stderr_text();
  EXPECT_EQ(download->read_line(15s), "reset");
  EXPECT_TRUE(adapter_present());
  EXPECT_TRUE(half_default_routes_present()) << client_->ip_output("route show");
  EXPECT_TRUE(dns_guard_present());
  EXPECT_EQ(ask("tcp", TUNNELLED_ADDRESS, 80), "silence");
  EXPECT_EQ(ask("udp", SERVER_ADDRESS, 53), "blocked");
  EXPECT_EQ(packets_around_the_tunnel(), std::pair(0L, 0L));
  restart_server();
  ASSERT_TRUE(core->wait_for("CONNECTED", 60s)) << core->stderr_text() << read_text(work_ / "server.err");
  EXPECT_EQ(download_digest(), sha256_of(work_ / "blob"));
  EXPECT_EQ(std::count(core->lines().begin(), core->lines().end(), "CONFIGURING"), 1);

  core->send_stop();
  EXPECT_TRUE(core->wait_for("DISCONNECTED", 10s));
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
  const auto left = shell_output("ip -n " + client_->name() + " -o link show; ip -n " + client_->name() +
                                 " route show; ip netns exec " + client_->name() + " nft list ruleset");
  EXPECT_EQ(left.find("zav0"), std::string::npos) << left;
  EXPECT_EQ(left.find("0.0.0.0/1"), std::string::npos) << left;
  EXPECT_EQ(left.find("dport 53"), std::string::npos) << left;
}

// A server that asks the client to go away: the path is rebuilt and carries traffic again.
TEST_F(FullTunnel, GoawayRebuildsThePath) {
  auto core = start_tunnel({"--goaway-after", "2s"});
  ASSERT_TRUE(core->wait_for("RECONNECTING", 20s)) << core->stderr_text();
  ASSERT_TRUE(core->wait_for("CONNECTED", 30s)) << core->stderr_text() << read_text(work_ / "server.err");
  EXPECT_EQ(curl(std::string("http://") + TUNNELLED_ADDRESS + "/whoami"), "10.202.0.1");
  EXPECT_EQ(std::count(core->lines().begin(), core->lines().end(), "CONFIGURING"), 1);
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

// A server that sends what is no frame (random bytes, a frame with a bad magic, a header that
// declares too long a payload): each path ends as soon as it is up, the run reconnects on the same
// adapter every time without crashing, and once the server behaves the tunnel carries traffic.
TEST_F(FullTunnel, GarbageFromTheServerEndsThePathAndTheRunReconnects) {
  auto core = start_tunnel({"--fault", "garbage-after-auth"});
  const std::vector<std::string> plain(server_switches_.begin() + 2, server_switches_.end());
  for (const char* next : {"bad-magic", "oversized-frame", ""}) {
    ASSERT_TRUE(core->wait_for("RECONNECTING", 20s)) << core->stderr_text() << read_text(work_ / "server.err");
    server_process_.reset();
    auto switches = plain;
    if (*next != '\0') switches.insert(switches.begin(), {"--fault", next});
    start_server(switches);
    ASSERT_TRUE(core->wait_for("CONNECTED", 30s)) << core->stderr_text();
  }
  EXPECT_EQ(download_digest(), sha256_of(work_ / "blob"));
  EXPECT_EQ(std::count(core->lines().begin(), core->lines().end(), "CONFIGURING"), 1);
  EXPECT_EQ(std::count(core->lines().begin(), core->lines().end(), "RECONNECTING"), 3);
  const auto log = read_text(work_ / "appdata" / "ZAV VPN" / "core.log");
  std::size_t losses = 0;
  for (auto at = log.find("reconnecting: "); at != std::string::npos; at = log.find("reconnecting: ", at + 1)) {
    ++losses;
    const auto reason = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(reason.rfind("reconnecting: packet loop ended;", 0) == 0 ||
                reason.rfind("reconnecting: path closed by transport;", 0) == 0)
        << reason;
  }
  EXPECT_EQ(losses, 3u) << log;
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

}  // namespace
}  // namespace zav::test
