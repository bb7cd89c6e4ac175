// Probe runs that wait out the probe's 20-second limit or a transport's handshake time-out.
#include "core_server_fixture.h"

namespace zav::test {
namespace {

using ProbeEndToEnd = CoreAndServer;

TEST_F(ProbeEndToEnd, SilentDnsRunsIntoTheDeadline) {
  start_server({"--fault", "dns-silent"});
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run_probe(line_of(config()));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.stdout_text, "CONNECTING\nATTEMPT_TLS\nTRANSPORT_TLS\nERROR_RUNTIME\n");
  EXPECT_EQ(outcome.exit_code, 1);
  // The 20 s probe limit ends it, well before the 30 s receive wait would.
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 29s);
}

// A front that never answers the upgrade: the client gives the attempt up (at the upgrade's own
// time-out) and goes on to QUIC, whose error (nothing listens for it) is the one reported.
TEST_F(ProbeEndToEnd, UnansweredUpgradeRunsIntoItsTimeout) {
  start_server({"--web-tunnel-listen", std::string(SERVER_ADDRESS) + ":8443", "--web-tunnel-path", "/zav-tunnel",
                "--fault", "web-slow-upgrade"});
  client_etc_file("hosts", "127.0.0.1 localhost\n");
  client_etc_file("resolv.conf", std::string("nameserver ") + SERVER_ADDRESS + "\n");
  auto outcome = run_child(core_argv({"--probe", "--probe-https"}), line_of(web_tunnel_config()), 90s, true);
  EXPECT_EQ(outcome.stdout_text.rfind("CONNECTING\nATTEMPT_TLS\nATTEMPT_HTTPS\nATTEMPT_QUIC\n", 0), 0u)
      << outcome.stdout_text;
  EXPECT_EQ(outcome.exit_code, 1);
  const std::string server_log = read_text(work_ / "server.err");
  EXPECT_NE(server_log.find("client gave up waiting for the upgrade (web-slow-upgrade)"), std::string::npos)
      << server_log;
  const std::string log = read_text(work_ / "appdata/ZAV VPN/core.log");
  EXPECT_NE(log.find("connect attempt 1 failed: QUIC connection failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace zav::test
