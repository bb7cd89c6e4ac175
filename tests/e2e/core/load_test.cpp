// Ten thousand short TCP flows through the tunnel, then a flood of connections beyond the 128
// the core relays at once: descriptors and memory stay within their bounds, the descriptors come
// back to the idle count, every served flow got the right answer and the path was never lost.
// Clients of short connections just below the 128 are never refused, and memory returns after a
// burst of more.
#include "load_fixture.h"

namespace zav::test {
namespace {

TEST_F(Load, TenThousandShortTcpFlowsThenAFloodOfConnections) {
  auto core = start_loaded_tunnel();
  // A first round settles the pools and buffers that any run has after its first flows.
  EXPECT_EQ(load("tcp 203.0.113.90 7 3000 8"), "{'answered': 3000, 'failed': 0}\n");
  const auto idle = usage_of(core->pid());
  {
    UsageSampler sampler(core->pid());
    const auto started = Clock::now();
    EXPECT_EQ(load("tcp 203.0.113.90 7 10000 8"), "{'answered': 10000, 'failed': 0}\n");
    std::cout << "10000 TCP flows in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() << " ms\n";
    const auto peak = sampler.peak();
    const auto after = settle(core->pid(), idle.descriptors, 10s);
    report("10000 short TCP flows", idle, peak, after);
    EXPECT_LE(peak.descriptors, idle.descriptors + DESCRIPTOR_SLACK);
    EXPECT_LE(peak.rss_kib, idle.rss_kib + MEMORY_SLACK_KIB);
    EXPECT_LE(after.descriptors, idle.descriptors);
  }
  {
    // 300 connections at once: 128 are relayed (a few more as the first relays end), the others
    // are reset; none hangs.
    UsageSampler sampler(core->pid());
    const auto outcome = load("flood 203.0.113.90 7 300");
    const auto answered = answered_in(outcome);
    EXPECT_GE(answered, 128) << outcome;
    EXPECT_NE(outcome.find("'reset': " + std::to_string(300 - answered) + ","), std::string::npos) << outcome;
    const auto peak = sampler.peak();
    const auto after = settle(core->pid(), idle.descriptors, 10s);
    report("flood of 300 connections (" + outcome.substr(0, outcome.size() - 1) + ")", idle, peak, after);
    EXPECT_LE(peak.descriptors, idle.descriptors + DESCRIPTOR_SLACK);
    EXPECT_LE(peak.rss_kib, idle.rss_kib + MEMORY_SLACK_KIB);
    EXPECT_LE(after.descriptors, idle.descriptors);
  }
  EXPECT_EQ(load("tcp 203.0.113.90 7 100 4"), "{'answered': 100, 'failed': 0}\n");
  EXPECT_FALSE(core->wait_for("RECONNECTING", 1s));
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

// Clients that open one short connection after another (a line asked, the answer read to its
// end, closed), one fewer than the core serves at once: a connection's place is free again as soon
// as it has ended, so none is ever refused, even though each client's next connection comes while
// the relay of its previous one may still be ending.
TEST_F(Load, ShortConnectionsJustBelowTheCapAreNeverRefused) {
  auto core = start_loaded_tunnel();
  const auto outcome = load("short 203.0.113.90 7 10 127");
  std::cout << "127 clients of short connections for 10 s: " << outcome;
  EXPECT_GT(answered_in(outcome), 1000) << outcome;
  EXPECT_NE(outcome.find("'reset': 0, 'failed': 0}"), std::string::npos) << outcome;
  EXPECT_FALSE(core->wait_for("RECONNECTING", 0s));
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

// More clients of short connections than the core serves at once (200 for 30 s, those beyond the
// 128 refused), then a minute of quiet: the core's resident memory is back within 16 MiB of its
// idle level: the connections' 64 KiB buffers get mappings of their own, so a burst leaves none of
// them scattered through the heap. Checked where the shipped allocator runs (the release build).
TEST_F(Load, MemoryReturnsAfterABurstOfShortConnections) {
  auto core = start_loaded_tunnel();
  EXPECT_EQ(load("tcp 203.0.113.90 7 3000 8"), "{'answered': 3000, 'failed': 0}\n");
  const auto idle = usage_of(core->pid());
  Usage peak;
  std::string outcome;
  {
    UsageSampler sampler(core->pid());
    outcome = load("short 203.0.113.90 7 30 200");
    peak = sampler.peak();
  }
  EXPECT_GT(answered_in(outcome), 1000) << outcome;
  EXPECT_NE(outcome.find("'failed': 0}"), std::string::npos) << outcome;
  std::this_thread::sleep_for(BURST_QUIET);
  const auto after = usage_of(core->pid());
  report("200 clients of short connections for 30 s (" + outcome.substr(0, outcome.size() - 1) + "), 60 s later",
         idle, peak, after);
  if (SHIPPED_ALLOCATOR) {
    EXPECT_LE(after.rss_kib, idle.rss_kib + MEMORY_RETURN_KIB);
  } else {
    std::cout << "(a sanitizer's allocator: the return to the idle level is not checked)\n";
  }
  EXPECT_LE(after.descriptors, idle.descriptors);
  EXPECT_FALSE(core->wait_for("RECONNECTING", 0s));
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

// An endless download that the application reads slowly: the windows on its way (the stack's, the
// session stream's, the server's) hold it back, so the core holds no more than those buffers
// however long it runs.
TEST_F(Load, SlowReaderOfAnEndlessDownloadHoldsBoundedMemory) {
  auto core = start_loaded_tunnel();
  EXPECT_EQ(load("tcp 203.0.113.90 7 3000 8"), "{'answered': 3000, 'failed': 0}\n");
  const auto download = background_flow(std::string("slow-download ") + TUNNELLED_ADDRESS);
  ASSERT_EQ(download->read_line(10s), "reading");
  const auto idle = usage_of(core->pid());
  UsageSampler sampler(core->pid());
  std::this_thread::sleep_for(8s);
  const auto peak = sampler.peak();
  report("slow reader for 8 s", idle, peak, usage_of(core->pid()));
  EXPECT_LE(peak.descriptors, idle.descriptors + DESCRIPTOR_SLACK);
  EXPECT_LE(peak.rss_kib, idle.rss_kib + 16 * 1024);
  EXPECT_FALSE(core->wait_for("RECONNECTING", 0s));
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

}  // namespace
}  // namespace zav::test
