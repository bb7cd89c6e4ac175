// The tunnel's long timers, at their real lengths: a DNS flow's association ends 15 s after its
// last datagram and any other UDP flow's 60 s after, and a path on which the server stops answering PINGs is replaced 35 to 40 s after
// its last progress, on the same adapter.
#include "full_tunnel_fixture.h"

namespace zav::test {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds from `since` until `log` holds `text`, or a little over `limit` if it never does.
double seconds_until_logged(const std::filesystem::path& log, std::string_view text, Clock::time_point since,
                            double limit) {
  while (read_text(log).find(text) == std::string::npos && seconds_since(since) < limit) {
    std::this_thread::sleep_for(20ms);
  }
  return seconds_since(since);
}

TEST_F(FullTunnel, DnsFlowEndsFifteenSecondsAfterItsLastDatagram) {
  auto core = start_tunnel({"--verbose"});
  const auto answer = shell_output("ip netns exec " + client_->name() +
                                   " dig +short +time=5 +tries=1 @1.1.1.1 anything.example A 2>&1");
  const auto answered = Clock::now();
  ASSERT_EQ(answer, "192.0.2.1\n");
  const double idle = seconds_until_logged(work_ / "server.err", "closed by the client", answered, 30);
  EXPECT_GE(idle, 14.5) << read_text(work_ / "server.err");
  EXPECT_LE(idle, 17.0) << read_text(work_ / "server.err");
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

// A UDP echo in the server's namespace, behind an address the server remaps.
TEST_F(FullTunnel, OtherUdpFlowEndsSixtySecondsAfterItsLastDatagram) {
  BackgroundProcess echo({"/usr/bin/env", "ip", "netns", "exec", server_->name(), "python3", "-c",
                          "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                          "s.bind(('10.202.0.1', 7007))\nprint('ready', flush=True)\n"
                          "while True:\n    data, peer = s.recvfrom(2048)\n    s.sendto(data, peer)\n"});
  const auto ready = echo.read_line();
  ASSERT_TRUE(ready && *ready == "ready");
  auto core = start_tunnel({"--remap", "203.0.113.82:7=10.202.0.1:7007", "--verbose"});
  const auto echoed = shell_output("ip netns exec " + client_->name() +
                                   " python3 -c \"import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                                   "s.settimeout(5); s.sendto(b'ping', ('203.0.113.82', 7)); print(s.recv(64).decode())\"");
  const auto answered = Clock::now();
  ASSERT_EQ(echoed, "ping\n");
  const double idle = seconds_until_logged(work_ / "server.err", "closed by the client", answered, 75);
  EXPECT_GE(idle, 59.5) << read_text(work_ / "server.err");
  EXPECT_LE(idle, 62.0) << read_text(work_ / "server.err");
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

// The last progress on such a path is the client policy the core fetches once it is connected.
// The health check that sees it comes up to 5 s later, and the stall 35 to 40 s after that check:
// 35 to 45 s after the fetch.
TEST_F(FullTunnel, UnansweredPingsReplaceThePathWithinFortySeconds) {
  auto core = start_tunnel({"--fault", "no-pong", "--verbose"});
  const auto connected = Clock::now();
  ASSERT_LT(seconds_until_logged(work_ / "server.err", "stream 1: finished both ways", connected, 20), 20)
      << read_text(work_ / "server.err");
  const auto fetched = Clock::now();
  ASSERT_TRUE(core->wait_for("TRAFFIC_STALL", 55s)) << testing::PrintToString(core->lines());
  const double stalled = seconds_since(fetched);
  EXPECT_GE(stalled, 34.5);
  EXPECT_LE(stalled, 46.0);
  ASSERT_TRUE(core->wait_for("RECONNECTING", 5s));
  ASSERT_TRUE(core->wait_for("CONNECTED", 30s)) << core->stderr_text();
  EXPECT_EQ(std::count(core->lines().begin(), core->lines().end(), "CONFIGURING"), 1);
  EXPECT_EQ(curl(std::string("http://") + TUNNELLED_ADDRESS + "/whoami"), "10.202.0.1");
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

}  // namespace
}  // namespace zav::test
