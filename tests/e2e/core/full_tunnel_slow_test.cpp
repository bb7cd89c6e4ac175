// The tunnel's long timers, at their real lengths: a DNS flow's association ends 15 s after its
// last datagram, and a path on which the server stops answering PINGs is replaced 35 to 40 s after
// its last progress, on the same adapter.
#include "full_tunnel_fixture.h"

namespace zav::test {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(FullTunnel, DnsFlowEndsFifteenSecondsAfterItsLastDatagram) {
  auto core = start_tunnel({"--verbose"});
  const auto answer = shell_output("ip netns exec " + client_->name() +
                                   " dig +short +time=5 +tries=1 @1.1.1.1 anything.example A 2>&1");
  const auto answered = Clock::now();
  ASSERT_EQ(answer, "192.0.2.1\n");
  while (read_text(work_ / "server.err").find("closed by the client") == std::string::npos &&
         seconds_since(answered) < 30) {
    std::this_thread::sleep_for(100ms);
  }
  const double idle = seconds_since(answered);
  EXPECT_GE(idle, 14.5) << read_text(work_ / "server.err");
  EXPECT_LE(idle, 17.0) << read_text(work_ / "server.err");
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

// The last progress on such a path is the client policy the core fetches once it is connected.
// The health check that sees it comes up to 5 s later, and the stall 35 to 40 s after that check:
// 35 to 45 s after the fetch.
TEST_F(FullTunnel, UnansweredPingsReplaceThePathWithinFortySeconds) {
  auto core = start_tunnel({"--fault", "no-pong", "--verbose"});
  const auto connected = Clock::now();
  while (read_text(work_ / "server.err").find("stream 1: finished both ways") == std::string::npos &&
         seconds_since(connected) < 20) {
    std::this_thread::sleep_for(20ms);
  }
  const auto fetched = Clock::now();
  ASSERT_LT(seconds_since(connected), 20) << read_text(work_ / "server.err");
  ASSERT_TRUE(core->wait_for("TRAFFIC_STALL", 55s)) << testing::PrintToString(core->lines());
  const double stalled = seconds_since(fetched);
  EXPECT_GE(stalled, 34.5);
  EXPECT_LE(stalled, 46.0);
  ASSERT_TRUE(core->wait_for("RECONNECTING", 5s));
  ASSERT_TRUE(core->wait_for("CONNECTED", 30s)) << core->stderr_text();
  EXPECT_EQ(std::count(core->lines().begin(), core->lines().end(), "CONFIGURING"), 1);
  EXPECT_EQ(curl(std::string("http://") + kTunnelledAddress + "/whoami"), "10.202.0.1");
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

}  // namespace
}  // namespace zav::test
