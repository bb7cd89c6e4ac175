// Probe runs that wait out the probe's 20-second limit.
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

}  // namespace
}  // namespace zav::test
