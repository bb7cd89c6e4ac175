// `zav-core --probe` end to end against the reference server.
#include <future>

#include "core_server_fixture.h"
#include "nft.h"

namespace zav::test {
namespace {

using ProbeEndToEnd = CoreAndServer;
const std::string PROBE_OK = "CONNECTING\nATTEMPT_TLS\nTRANSPORT_TLS\nPROBE_OK\nDISCONNECTED\n";

TEST_F(ProbeEndToEnd, PassesThroughTheTunnel) {
  start_server();
  // Bytes after the configuration would stop a tunnel run; a probe ignores them.
  auto outcome = run_probe(line_of(config()), "stop\n");
  EXPECT_EQ(outcome.stdout_text, PROBE_OK) << read_text(work_ / "server.err");
  EXPECT_EQ(outcome.stderr_text, "");
  EXPECT_EQ(outcome.exit_code, 0);
}

TEST_F(ProbeEndToEnd, FailedChecksEndWithErrorRuntime) {
  const std::vector<std::vector<std::string>> faults = {
      {"--egress-address", "10.9.9.9"},
      {"--fault", "dns-wrong-id"},
      {"--fault", "dns-rcode:3"},
      {"--fault", "reset-streams:6"},
  };
  for (const auto& fault : faults) {
    start_server(fault);
    auto outcome = run_probe(line_of(config()));
    EXPECT_EQ(outcome.stdout_text, "CONNECTING\nATTEMPT_TLS\nTRANSPORT_TLS\nERROR_RUNTIME\n") << fault[1];
    EXPECT_EQ(outcome.stderr_text, "client operation failed\n") << fault[1];
    EXPECT_EQ(outcome.exit_code, 1) << fault[1];
    server_process_.reset();
  }
}

// Both listeners refuse: each attempt tries TLS, then QUIC, and reports QUIC's refusal.
TEST_F(ProbeEndToEnd, RefusedAuthenticationExhaustsTheAttempts) {
  start_server({"--fault", "refuse-auth", "--quic-listen", std::string(SERVER_ADDRESS) + ":443"});
  auto outcome = run_probe(line_of(config()));
  EXPECT_EQ(outcome.stdout_text,
            "CONNECTING\nATTEMPT_TLS\nATTEMPT_QUIC\nRETRY_2\nATTEMPT_TLS\nATTEMPT_QUIC\nRETRY_3\nATTEMPT_TLS\n"
            "ATTEMPT_QUIC\nERROR_NETWORK\nERROR_RUNTIME\n");
  EXPECT_EQ(outcome.exit_code, 1);
  const std::string log = read_text(work_ / "appdata/ZAV VPN/core.log");
  EXPECT_NE(log.find("connect attempt 1 failed: authentication failed"), std::string::npos) << log;
  EXPECT_NE(log.find("connect attempt 3 failed, giving up: authentication failed"), std::string::npos) << log;
  EXPECT_EQ(log.find(token_), std::string::npos);
}

// With TCP to the server dropped, the TLS attempt runs into its connect time-out and the probe goes
// over QUIC on the same address.
TEST_F(ProbeEndToEnd, GoesOverQuicWhenTcpToTheServerIsDropped) {
  start_server({"--quic-listen", std::string(SERVER_ADDRESS) + ":443"});
  ASSERT_EQ(client_->exec(nft_filter("zav_test_tcp", {"output ip daddr 10.202.0.1 tcp dport 443 counter drop"})),
            0);
  auto outcome = run_probe(line_of(config()));
  EXPECT_EQ(outcome.stdout_text, "CONNECTING\nATTEMPT_TLS\nATTEMPT_QUIC\nTRANSPORT_QUIC\nPROBE_OK\nDISCONNECTED\n")
      << outcome.stderr_text << read_text(work_ / "server.err");
  EXPECT_EQ(outcome.exit_code, 0);
  const std::string server_log = read_text(work_ / "server.err");
  EXPECT_NE(server_log.find("QUIC close from the client: application code 0 reason \"ZAV path shutdown\""),
            std::string::npos)
      << server_log;
  const auto dropped = client_->ip("-V") ? shell_output("ip netns exec " + client_->name() +
                                                        " nft list table inet zav_test_tcp")
                                         : std::string();
  EXPECT_EQ(dropped.find("counter packets 0 "), std::string::npos) << dropped;
}

// What a connection code with the front domain produces: web-tunnel parameters, so the run looks
// up the server name for an alternate HTTPS endpoint before connecting (here from a hosts file of
// the namespace). TLS succeeds, so nothing else changes. Repeated: this configuration crashed the
// shipped build every time, and now and then with another compiler.
TEST_F(ProbeEndToEnd, WebTunnelConfigurationPassesEveryTime) {
  start_server();
  client_etc_file("hosts", std::string("127.0.0.1 localhost\n198.51.100.7 ") + SERVER_NAME + "\n");
  for (int run = 0; run < 10; ++run) {
    auto outcome = run_probe(line_of(web_tunnel_config()));
    ASSERT_EQ(outcome.stdout_text, PROBE_OK) << "run " << run << ": " << outcome.stderr_text;
    ASSERT_EQ(outcome.exit_code, 0);
  }
}

// The web tunnel's HTTPS front, at the path the web-tunnel configuration names.
std::vector<std::string> web_front(const std::string& listen, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--web-tunnel-listen", listen, "--web-tunnel-path", "/zav-tunnel"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

const std::string HTTPS_PROBE_OK = "CONNECTING\nATTEMPT_TLS\nATTEMPT_HTTPS\nTRANSPORT_HTTPS\nPROBE_OK\nDISCONNECTED\n";

// "--probe-https" skips direct TLS. The server name resolves to an alternate HTTPS endpoint, a
// second address of the server's namespace where only the front listens.
TEST_F(ProbeEndToEnd, HttpsProbeReachesTheFrontAtTheAlternateEndpoint) {
  ASSERT_TRUE(server_->ip("addr add 198.51.100.7/32 dev zps0"));
  start_server(web_front("198.51.100.7:8443"));
  client_etc_file("hosts", std::string("127.0.0.1 localhost\n198.51.100.7 ") + SERVER_NAME + "\n");
  auto outcome = run_child(core_argv({"--probe", "--probe-https"}), line_of(web_tunnel_config()), 60s, true);
  const std::string server_log = read_text(work_ / "server.err");
  EXPECT_EQ(outcome.stdout_text, HTTPS_PROBE_OK) << outcome.stderr_text << server_log;
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_NE(server_log.find("web tunnel upgraded at /zav-tunnel"), std::string::npos) << server_log;
}

// TLS to the server's port is refused, so the selection goes on to the web tunnel, which reaches
// the front at the server's own address (the server name does not resolve).
TEST_F(ProbeEndToEnd, RefusedTlsFallsBackToTheWebTunnel) {
  start_server(web_front(std::string(SERVER_ADDRESS) + ":8443"));
  ASSERT_EQ(server_->exec(nft_filter("zavtest", {"input tcp dport 443 reject with tcp reset"})), 0);
  client_etc_file("hosts", "127.0.0.1 localhost\n");
  client_etc_file("resolv.conf", std::string("nameserver ") + SERVER_ADDRESS + "\n");
  auto outcome = run_probe(line_of(web_tunnel_config()));
  EXPECT_EQ(outcome.stdout_text, HTTPS_PROBE_OK) << outcome.stderr_text << read_text(work_ / "server.err");
  EXPECT_EQ(outcome.exit_code, 0);
}

// A front that answers the upgrade wrongly fails each attempt with the reason in the log.
// Each broken answer fails the HTTPS attempt (the upgrade checks themselves are unit-tested); the
// selection goes on to QUIC, whose error (nothing listens for it) is the one reported.
TEST_F(ProbeEndToEnd, BrokenUpgradeAnswersFailTheHttpsAttempt) {
  // Each fault with what the server logs once the client has given the attempt up.
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"web-status", "upgrade answered by a web-* fault mode"},
      {"web-proof", "carried TLS handshake failed"},
      {"web-truncated", "upgrade answered by a web-* fault mode"},
      {"web-endless-head", "upgrade answered by a web-* fault mode"},
  };
  client_etc_file("hosts", "127.0.0.1 localhost\n");
  client_etc_file("resolv.conf", std::string("nameserver ") + SERVER_ADDRESS + "\n");
  for (const auto& [fault, server_line] : faults) {
    SCOPED_TRACE(fault);
    start_server(web_front(std::string(SERVER_ADDRESS) + ":8443", {"--fault", fault}));
    auto outcome = run_child(core_argv({"--probe", "--probe-https"}), line_of(web_tunnel_config()), 60s, true);
    EXPECT_EQ(outcome.stdout_text.rfind("CONNECTING\nATTEMPT_TLS\nATTEMPT_HTTPS\nATTEMPT_QUIC\n", 0), 0u)
        << outcome.stdout_text;
    EXPECT_EQ(outcome.stdout_text.find("TRANSPORT_"), std::string::npos) << outcome.stdout_text;
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(read_text(work_ / "server.err").find(server_line), std::string::npos) << read_text(work_ / "server.err");
    const std::string log = read_text(work_ / "appdata/ZAV VPN/core.log");
    EXPECT_NE(log.find("connect attempt 1 failed: QUIC connection failed"), std::string::npos) << log;
    server_process_.reset();
    fs::remove_all(work_ / "appdata");
  }
}

// A name server that never answers: the system resolver gives up after 5 s, just as the run's own
// 5 s limit for the look-up ends the wait. Either may win; both must be harmless, so many probes
// run at once, several rounds.
TEST_F(ProbeEndToEnd, ResolverGivingUpAsItsLimitEndsIsHarmless) {
  start_server();
  ASSERT_EQ(server_->exec(nft_filter("zavtest", {"input meta l4proto { tcp, udp } th dport 53 drop"})), 0);
  client_etc_file("hosts", "127.0.0.1 localhost\n");
  client_etc_file("resolv.conf", std::string("nameserver ") + SERVER_ADDRESS + "\noptions timeout:5 attempts:1\n");
  const std::string line = line_of(web_tunnel_config());
  for (int round = 0; round < 4; ++round) {
    std::vector<std::future<ChildOutcome>> probes;
    for (int i = 0; i < 8; ++i) probes.push_back(std::async(std::launch::async, [&] { return run_probe(line); }));
    for (auto& probe : probes) {
      const auto outcome = probe.get();
      EXPECT_EQ(outcome.stdout_text, PROBE_OK) << "round " << round << ": " << outcome.stderr_text;
      EXPECT_EQ(outcome.exit_code, 0);
    }
  }
}

}  // namespace
}  // namespace zav::test
