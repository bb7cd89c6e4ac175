// `zav-core --probe` end to end against the reference server.
#include "probe_fixture.h"

namespace zav::probe_test {
namespace {

TEST_F(ProbeEndToEnd, PassesThroughTheTunnel) {
  start_server();
  // Bytes after the configuration would stop a tunnel run; a probe ignores them.
  auto outcome = run_probe("stop\n");
  EXPECT_EQ(outcome.stdout_text, kProbeOk) << read_text(work_ / "server.err");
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
    auto outcome = run_probe();
    EXPECT_EQ(outcome.stdout_text, "CONNECTING\nATTEMPT_TLS\nTRANSPORT_TLS\nERROR_RUNTIME\n") << fault[1];
    EXPECT_EQ(outcome.stderr_text, "client operation failed\n") << fault[1];
    EXPECT_EQ(outcome.exit_code, 1) << fault[1];
    server_process_.reset();
  }
}

TEST_F(ProbeEndToEnd, RefusedAuthenticationExhaustsTheAttempts) {
  start_server({"--fault", "refuse-auth"});
  auto outcome = run_probe();
  EXPECT_EQ(outcome.stdout_text,
            "CONNECTING\nATTEMPT_TLS\nRETRY_2\nATTEMPT_TLS\nRETRY_3\nATTEMPT_TLS\nERROR_NETWORK\nERROR_RUNTIME\n");
  EXPECT_EQ(outcome.exit_code, 1);
  const std::string log = read_text(work_ / "appdata/ZAV VPN/core.log");
  EXPECT_NE(log.find("connect attempt 1 failed: authentication failed"), std::string::npos) << log;
  EXPECT_NE(log.find("connect attempt 3 failed, giving up: authentication failed"), std::string::npos) << log;
  EXPECT_EQ(log.find(token_), std::string::npos);
}

}  // namespace
}  // namespace zav::probe_test
