// The physical network changes under a running tunnel: the client's namespace has a second link to
// the server's (10.203.0.2 and 10.203.0.1), the default route moves to it and the first link goes
// down, as when a laptop leaves Wi-Fi for Ethernet.
#include <net/if.h>

#include <iostream>

#include "full_tunnel_fixture.h"

namespace zav::test {
namespace {

class NetworkChange : public FullTunnel, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    FullTunnel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(link_namespaces(*client_, "zpc1", "10.203.0.2/24", *server_, "zps1", "10.203.0.1/24"));
  }

  // The device's index in the client's namespace, asked of the kernel on this thread (no child
  // process that a loaded machine may fail to start).
  std::string index_of(const std::string& device) const {
    const ScopedNetns inside(*client_);
    return inside.entered() ? std::to_string(::if_nametoindex(device.c_str())) : "no namespace";
  }
};

// A download under way and an idle interactive connection are reset as the path ends (neither
// hangs), the path is rebuilt over the second link on the same adapter long before the session's
// 30 s read time-out would have noticed, and the tunnel carries traffic again; over TLS, and over
// QUIC when TLS is refused.
TEST_P(NetworkChange, MovedDefaultRouteRebuildsThePathOverTheNewLinkAtOnce) {
  const bool quic = std::string(GetParam()) == "quic";
  std::vector<std::string> server_switches;
  if (quic) {
    ASSERT_EQ(server_->exec("nft 'add table inet zavtest; "
                            "add chain inet zavtest input { type filter hook input priority 0; }; "
                            "add rule inet zavtest input tcp dport 443 reject with tcp reset'"),
              0);
    server_switches = {"--quic-listen", std::string(SERVER_ADDRESS) + ":443"};
  }
  auto core = start_tunnel(server_switches);
  const auto download = background_flow(std::string("slow-download ") + TUNNELLED_ADDRESS);
  ASSERT_EQ(download->read_line(10s), "reading");
  const auto interactive = background_flow(std::string("idle ") + TUNNELLED_ADDRESS);
  ASSERT_EQ(interactive->read_line(10s), "open");

  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_->ip("route replace default via 10.203.0.1 dev zpc1"));
  ASSERT_TRUE(client_->ip("link set zpc0 down"));
  ASSERT_TRUE(core->wait_for("RECONNECTING", 25s)) << core->stderr_text();
  ASSERT_TRUE(core->wait_for("CONNECTED", 25s)) << core->stderr_text() << read_text(work_ / "server.err");
  const auto reconnected = std::chrono::steady_clock::now() - changed;
  const auto log = read_text(work_ / "appdata" / "ZAV VPN" / "core.log");
  const auto reason = log.find("reconnecting: ");
  std::cout << "from the network change to CONNECTED: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(reconnected).count() << " ms ("
            << (reason == std::string::npos ? log : log.substr(reason, log.find('\n', reason) - reason)) << ")\n";
  EXPECT_LT(reconnected, 15s) << "the session's read time-out (30 s) must not be what notices the change";

  EXPECT_EQ(download->read_line(10s), "reset");
  EXPECT_EQ(interactive->read_line(10s), "reset");
  EXPECT_EQ(download_digest(), sha256_of(work_ / "blob"));
  const auto& lines = core->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "CONFIGURING"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "TRAFFIC_STALL"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), quic ? "TRANSPORT_QUIC" : "TRANSPORT_TLS"), 2);

  EXPECT_EQ(log.find("reconnecting: network changed: "), reason) << log;
  const auto moved = "physical interface changed: " + index_of("zpc0") + " -> " + index_of("zpc1");
  EXPECT_NE(log.find(moved), std::string::npos) << moved << " in\n" << log;

  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Transport, NetworkChange, testing::Values("tls", "quic"));

// Changes on the adapter and changes that leave the path's way to the server as it was (a second
// address, routes elsewhere, a backup default route and its link going down) end nothing.
TEST_F(NetworkChange, ChangesThatLeaveThePathsWayAloneEndNothing) {
  auto core = start_tunnel();
  ASSERT_TRUE(client_->ip("route add 198.18.0.0/15 dev zav0"));
  ASSERT_TRUE(client_->ip("address add 10.202.0.9/24 dev zpc0"));
  ASSERT_TRUE(client_->ip("route add 192.0.2.0/24 via 10.203.0.1 dev zpc1"));
  ASSERT_TRUE(client_->ip("route add default via 10.203.0.1 dev zpc1 metric 900"));
  ASSERT_TRUE(client_->ip("link set zpc1 down"));
  EXPECT_FALSE(core->wait_for("RECONNECTING", 3s));
  EXPECT_EQ(curl(std::string("http://") + TUNNELLED_ADDRESS + "/whoami"), "10.202.0.1");
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

}  // namespace
}  // namespace zav::test
