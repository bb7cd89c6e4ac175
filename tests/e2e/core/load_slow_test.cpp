// Ten thousand short UDP flows, each from a new socket: at most 128 flows live at once, and a
// flow ends only after its idle time (15 s for DNS, 60 s otherwise), so most of the queries are
// dropped; descriptors and memory stay within their bounds, and once the flows have ended the
// descriptors are back at the idle count and a new flow is answered.
#include "load_fixture.h"

namespace zav::test {
namespace {

// Each query from a new socket is a new flow, and a DNS flow lives 15 s after its last datagram:
// at most 128 live at once, the rest are dropped until flows end. Afterwards all of them have
// ended and a new query is answered.
TEST_F(Load, TenThousandShortUdpFlows) {
  auto core = start_loaded_tunnel();
  EXPECT_EQ(load("udp 1.1.1.1 53 10"), "{'answered': 10, 'unanswered': 0}\n");
  const auto idle = usage_of(core->pid());
  UsageSampler sampler(core->pid());
  const auto started = Clock::now();
  const auto outcome = load("udp 1.1.1.1 53 10000");
  std::cout << "10000 UDP flows in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() << " ms: "
            << outcome;
  const auto peak = sampler.peak();
  std::this_thread::sleep_for(16s);
  const auto after = usage_of(core->pid());
  report("10000 short UDP flows", idle, peak, after);
  EXPECT_LE(peak.descriptors, idle.descriptors + DESCRIPTOR_SLACK);
  EXPECT_LE(peak.rss_kib, idle.rss_kib + MEMORY_SLACK_KIB);
  EXPECT_LE(after.descriptors, idle.descriptors);
  EXPECT_EQ(load("udp 1.1.1.1 53 100"), "{'answered': 100, 'unanswered': 0}\n");
  EXPECT_FALSE(core->wait_for("RECONNECTING", 1s));
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

// Direct flows hold a socket of the core's each: never more than the 128 flows, and none once
// they have ended, 60 s after their last datagram.
TEST_F(Load, TenThousandDirectUdpFlowsHoldAtMostOneDescriptorEach) {
  split_rules(std::string(R"({"bypass_cidrs":[")") + DIRECT_ADDRESS + R"(/32"]})");
  auto core = start_loaded_tunnel();
  const auto idle = usage_of(core->pid());
  UsageSampler sampler(core->pid());
  const auto outcome = load(std::string("udp ") + DIRECT_ADDRESS + " 7 10000");
  std::cout << "10000 direct UDP flows: " << outcome;
  // A new socket may get the port of an earlier one whose flow still lives, and share its flow.
  EXPECT_GE(answered_in(outcome), 128) << outcome;
  const auto peak = sampler.peak();
  const auto after = settle(core->pid(), idle.descriptors, 75s);
  report("10000 direct UDP flows", idle, peak, after);
  EXPECT_LE(peak.descriptors, idle.descriptors + 128 + DESCRIPTOR_SLACK);
  EXPECT_GE(peak.descriptors, idle.descriptors + 100) << "the sampler missed the flows' sockets";
  EXPECT_LE(peak.rss_kib, idle.rss_kib + MEMORY_SLACK_KIB);
  EXPECT_LE(after.descriptors, idle.descriptors);
  EXPECT_EQ(load(std::string("udp ") + DIRECT_ADDRESS + " 7 10"), "{'answered': 10, 'unanswered': 0}\n");
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

// A soak outside CI: ZAV_SOAK_SECONDS=3600 core_slow_test --gtest_filter=Load.Soak* runs a steady
// mix for that long (short TCP flows, DNS queries from new sockets, a checked download, direct
// flows) and prints the core's memory and descriptors once a minute, and once more a minute after
// the mix has stopped (what has gone back to the system by then). Nothing may stall; the
// descriptors end where they started (direct flows aside) and memory within the load tests' bound.
TEST_F(Load, SoakWithASteadyMixOfFlows) {
  const char* seconds = std::getenv("ZAV_SOAK_SECONDS");
  if (seconds == nullptr) GTEST_SKIP() << "set ZAV_SOAK_SECONDS to run the soak";
  const auto length = std::chrono::seconds(std::stol(seconds));
  split_rules(std::string(R"({"bypass_cidrs":[")") + DIRECT_ADDRESS + R"(/32"]})");
  auto core = start_loaded_tunnel();
  const auto idle = usage_of(core->pid());
  const auto started = Clock::now();
  auto next_report = started;
  long cycles = 0, flows = 0;
  while (Clock::now() - started < length && !HasFailure()) {
    EXPECT_EQ(load("tcp 203.0.113.90 7 400 4"), "{'answered': 400, 'failed': 0}\n");
    EXPECT_EQ(load(std::string("tcp ") + DIRECT_ADDRESS + " 7 40 4 " + CLIENT_ADDRESS),
              "{'answered': 40, 'failed': 0}\n");
    EXPECT_EQ(load("udp 1.1.1.1 53 8"), "{'answered': 8, 'unanswered': 0}\n");
    if (cycles % 10 == 0) {
      EXPECT_EQ(download_digest(), sha256_of(work_ / "blob"));
    }
    flows += 448;
    ++cycles;
    // DNS flows live 15 s: eight queries every two seconds keep about 60 of the 128 alive.
    std::this_thread::sleep_for(2s);
    const auto now = usage_of(core->pid());
    if (Clock::now() >= next_report) {
      std::cout << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count() << " s: " << flows
                << " flows, " << now.rss_kib << " KiB, " << now.descriptors << " fds\n"
                << std::flush;
      next_report += 60s;
    }
  }
  const auto end = usage_of(core->pid());
  std::cout << "soak: " << flows << " flows in " << cycles << " cycles; idle " << idle.rss_kib << " KiB / "
            << idle.descriptors << " fds, end " << end.rss_kib << " KiB / " << end.descriptors << " fds\n";
  EXPECT_LE(end.rss_kib, idle.rss_kib + MEMORY_SLACK_KIB);
  EXPECT_LE(end.descriptors, idle.descriptors + 128 + DESCRIPTOR_SLACK);
  std::this_thread::sleep_for(BURST_QUIET);
  const auto quiet = usage_of(core->pid());
  std::cout << "soak: 60 s after its end " << quiet.rss_kib << " KiB / " << quiet.descriptors << " fds\n";
  EXPECT_FALSE(core->wait_for("RECONNECTING", 0s));
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

}  // namespace
}  // namespace zav::test
