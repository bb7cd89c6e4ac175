#include "client/supervisor.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <utility>

#include "client/diagnostics_log.h"
#include "common/async.h"
#include "common/base64.h"
#include "manual_clock.h"
#include "platform/status_output.h"
#include "portable.h"
#include "test_certificates.h"

namespace zav::client {
namespace {

using namespace std::chrono_literals;
namespace ip = asio::ip;

config::NativeConfig test_config(bool web_tunnel = false) {
  static const std::string ca = test::make_self_signed_ca("supervisor test CA").certificate_pem;
  nlohmann::json document = {
      {"server_address", "203.0.113.7:443"},
      {"server_name", "vpn.example.com"},
      {"token_id", "device-1"},
      {"token", base64_encode(std::vector<std::uint8_t>(32, 9), Base64Alphabet::Standard, Base64Padding::Required)},
      {"dev_ca_pem_base64", base64_encode({reinterpret_cast<const std::uint8_t*>(ca.data()), ca.size()},
                                          Base64Alphabet::Standard, Base64Padding::Required)},
  };
  if (web_tunnel) document["web_tunnel"] = {{"path", "/tunnel/v1"}};
  return std::move(*config::parse_native_config(document.dump()));
}

// A path whose statistics the test steers.
class FakePath : public Path {
 public:
  explicit FakePath(std::function<PathStatistics()> statistics) : statistics_(std::move(statistics)) {}
  PathStatistics snapshot() const override { return statistics_(); }
  asio::awaitable<void> close() override {
    closed = true;
    co_return;
  }
  bool closed = false;

 private:
  std::function<PathStatistics()> statistics_;
};

// Records every call and status token in one ordered list; each behaviour is a scripted function.
class FakeEnvironment : public RunEnvironment {
 public:
  explicit FakeEnvironment(const Clock& clock) : clock_(clock) {}

  std::vector<std::string> events;
  std::deque<Result<std::uint32_t, ErrorSource>> discoveries;
  std::function<Result<std::shared_ptr<Path>, ErrorSource>(const SelectionRequest&)> select;
  std::function<asio::awaitable<Result<void, ErrorSource>>(StopToken)> packet_loop = [](StopToken token)
      -> asio::awaitable<Result<void, ErrorSource>> {
    co_await token.wait();
    co_return Result<void, ErrorSource>();
  };
  // The path's network watch; by default the network never changes.
  std::function<asio::awaitable<std::optional<std::string>>(StopToken)> network_watch = [](StopToken token)
      -> asio::awaitable<std::optional<std::string>> {
    co_await token.wait();
    co_return std::nullopt;
  };
  std::vector<std::string> watched;  // server and interface of each watch
  std::vector<std::uint32_t> selection_indexes;
  std::vector<std::optional<ip::address_v4>> selection_alternates;
  std::vector<std::chrono::steady_clock::time_point> selection_times;
  std::optional<ErrorSource> adapter_error;
  std::optional<ErrorSource> configure_error;
  std::vector<ip::address> resolved;
  Duration probe_duration{};

  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events.push_back(std::move(event));
  }

  asio::awaitable<Result<std::uint32_t, ErrorSource>> discover_physical_interface(StopToken) override {
    record("discover");
    if (discoveries.empty()) co_return 3u;
    auto next = discoveries.front();
    if (discoveries.size() > 1) discoveries.pop_front();
    co_return next;
  }
  asio::awaitable<Result<std::vector<ip::address>, ErrorSource>> resolve(std::string, std::uint16_t port) override {
    record("resolve:" + std::to_string(port));
    co_return resolved;
  }
  asio::awaitable<Result<std::shared_ptr<Path>, ErrorSource>> select_transport(SelectionRequest request) override {
    record("select");
    selection_indexes.push_back(request.physical_interface_index);
    selection_alternates.push_back(request.alternate_https_endpoint);
    selection_times.push_back(clock_.now());
    EXPECT_TRUE(std::all_of(request.credentials.token.bytes.begin(), request.credentials.token.bytes.end(),
                            [](std::uint8_t byte) { return byte == 9; }));
    EXPECT_TRUE(request.config.token.empty()) << "the configuration's token copy is wiped";
    co_return select(request);
  }
  Result<AdapterIdentity, ErrorSource> open_adapter() override {
    record("open adapter");
    if (adapter_error) return unexpected(*adapter_error);
    return AdapterIdentity{77, 12};
  }
  asio::awaitable<Result<void, ErrorSource>> install_dns_guard(std::uint64_t luid) override {
    record("install DNS guard " + std::to_string(luid));
    co_return Result<void, ErrorSource>();
  }
  asio::awaitable<Result<void, ErrorSource>> configure_tunnel_interface(std::uint32_t index, StopToken) override {
    record("configure " + std::to_string(index));
    if (configure_error) co_return unexpected(*configure_error);
    co_return Result<void, ErrorSource>();
  }
  asio::awaitable<void> prepare_flow_state() override {
    record("prepare flow state");
    co_return;
  }
  asio::awaitable<void> run_policy_refresh(std::shared_ptr<Path>, StopToken token) override {
    co_await token.wait();
  }
  asio::awaitable<Result<void, ErrorSource>> run_packet_loop(std::shared_ptr<Path>, StopToken token,
                                                             std::shared_ptr<const std::atomic<std::uint32_t>>) override {
    record("packet loop");
    co_return co_await packet_loop(token);
  }
  asio::awaitable<std::optional<std::string>> watch_network(ip::address_v4 server, std::uint32_t index,
                                                            StopToken token) override {
    watched.push_back(server.to_string() + " " + std::to_string(index));
    co_return co_await network_watch(token);
  }
  asio::awaitable<Result<void, ErrorSource>> run_probe(std::shared_ptr<Path>, const config::NativeConfig&) override {
    record("probe");
    co_await sleep_for(probe_duration, clock_);
    co_return Result<void, ErrorSource>();
  }
  void release_flow_state() override { record("release flow state"); }
  asio::awaitable<void> close_dns_guard() override {
    record("close DNS guard");
    co_return;
  }
  void release_adapter() override { record("release adapter"); }

 private:
  const Clock& clock_;
  std::mutex mutex_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_root_ = std::filesystem::temp_directory_path() / ("zav-supervisor-" + std::to_string(test::process_id()));
    std::filesystem::remove_all(log_root_);
    test::set_environment("LOCALAPPDATA", log_root_);
    platform::set_status_recorder([this](std::string_view line, platform::StatusStream) { env_.record("token " + std::string(line)); });
  }
  void TearDown() override {
    platform::set_status_recorder(nullptr);
    // The support log's thread may still be writing the run's last lines into the folder.
    EXPECT_TRUE(flush_log(std::chrono::seconds(5)));
    test::unset_environment("LOCALAPPDATA");
    std::filesystem::remove_all(log_root_);
  }

  // Runs the supervisor on the test's clock; `stop_after` cancels the run token after that long.
  Result<void, ErrorSource> run(bool probe = false, std::optional<Duration> stop_after = std::nullopt,
                                bool web_tunnel = false) {
    asio::io_context io;
    StopToken stop;
    auto outcome =
        asio::co_spawn(io, supervise(test_config(web_tunnel), stop, probe, env_, timings_, clock_), asio::use_future);
    if (stop_after) {
      asio::co_spawn(io, [](StopToken stop, Duration delay, const Clock& clock) -> asio::awaitable<void> {
        co_await sleep_for(delay, clock);
        stop.cancel();
      }(stop, *stop_after, clock_), asio::detached);
    }
    clock_.run(io, stop_after.value_or(0s) + 20s);
    return outcome.get();
  }

  std::vector<std::string> tokens() const {
    std::vector<std::string> out;
    for (const auto& event : env_.events) {
      if (event.rfind("token ", 0) == 0) out.push_back(event.substr(6));
    }
    return out;
  }

  std::vector<std::string> log_messages() const {
    EXPECT_TRUE(flush_log(5s));
    std::ifstream in(log_root_ / "ZAV VPN" / "core.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(21));
    return out;
  }

  static std::function<Result<std::shared_ptr<Path>, ErrorSource>(const SelectionRequest&)> failing(
      std::string message = "TCP connect failed") {
    return [message](const SelectionRequest&) -> Result<std::shared_ptr<Path>, ErrorSource> {
      return unexpected(ErrorSource(message, ErrorSource("connection refused")));
    };
  }

  test::ManualClock clock_;
  FakeEnvironment env_{clock_};
  SupervisorTimings timings_{.initial_attempt_pause = 10ms, .first_reconnect_delay = 5ms,
                             .reconnect_delay_cap = 40ms, .health_check_period = 10ms, .stall_threshold = 60ms,
                             .old_path_shutdown_budget = 50ms, .alternate_resolution_limit = 50ms};
  std::filesystem::path log_root_;
};

// A path that keeps making progress, so only the run token or the packet loop ends it.
std::shared_ptr<FakePath> lively_path() {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  return std::make_shared<FakePath>([counter] {
    PathStatistics s;
    s.rtt_samples = counter->fetch_add(1);
    return s;
  });
}

TEST_F(SupervisorTest, ThreeFailedAttemptsGiveUpWithErrorNetwork) {
  env_.select = failing();
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "TCP connect failed");
  EXPECT_EQ(tokens(), (std::vector<std::string>{"CONNECTING", "RETRY_2", "RETRY_3", "ERROR_NETWORK"}));
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"connect attempt 1 failed: TCP connect failed",
                                                      "connect attempt 2 failed: TCP connect failed",
                                                      "connect attempt 3 failed, giving up: TCP connect failed"}));
}

TEST_F(SupervisorTest, StopDuringThePauseEndsWithSuccess) {
  env_.select = failing();
  timings_.initial_attempt_pause = 10s;
  auto outcome = run(false, 30ms);
  EXPECT_TRUE(outcome);
  EXPECT_EQ(tokens(), (std::vector<std::string>{"CONNECTING", "RETRY_2"}));
}

TEST_F(SupervisorTest, DiscoveryFailureAtStartIsFatalWithContext) {
  env_.discoveries = {unexpected(ErrorSource("network helper failed"))};
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().chain(), "physical network discovery: network helper failed");
  EXPECT_TRUE(tokens().empty());
}

TEST_F(SupervisorTest, ProbeHandsTheFirstPathOverWithoutAdapter) {
  env_.select = [path = lively_path()](const SelectionRequest&) -> Result<std::shared_ptr<Path>, ErrorSource> {
    return path;
  };
  EXPECT_TRUE(run(/*probe=*/true));
  EXPECT_EQ(env_.events, (std::vector<std::string>{"discover", "token CONNECTING", "select", "probe"}));
}

// A stop during the probe's checks ends them and closes the path: the run ends with success.
TEST_F(SupervisorTest, StopDuringTheProbeClosesThePath) {
  auto path = lively_path();
  env_.select = [path](const SelectionRequest&) -> Result<std::shared_ptr<Path>, ErrorSource> { return path; };
  env_.probe_duration = 20s;
  const auto started = clock_.now();
  EXPECT_TRUE(run(/*probe=*/true, 1s));
  EXPECT_EQ(clock_.now() - started, 1s);
  EXPECT_EQ(env_.events, (std::vector<std::string>{"discover", "token CONNECTING", "select", "probe"}));
  EXPECT_TRUE(path->closed);
}

TEST_F(SupervisorTest, BringUpThenStopTearsDownInOrder) {
  auto path = lively_path();
  env_.select = [path](const SelectionRequest&) -> Result<std::shared_ptr<Path>, ErrorSource> { return path; };
  EXPECT_TRUE(run(false, 50ms));
  EXPECT_EQ(env_.events, (std::vector<std::string>{"discover", "token CONNECTING", "select", "token CONFIGURING",
                                                   "open adapter", "install DNS guard 77", "configure 12",
                                                   "token CONNECTED", "prepare flow state", "packet loop",
                                                   "release flow state", "close DNS guard", "release adapter"}));
  EXPECT_TRUE(path->closed);
}

TEST_F(SupervisorTest, SetUpFailuresEndTheRunAfterTeardown) {
  env_.select = [path = lively_path()](const SelectionRequest&) -> Result<std::shared_ptr<Path>, ErrorSource> {
    return path;
  };
  env_.configure_error = ErrorSource("network helper timed out");
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().chain(), "configure tunnel network: network helper timed out");
  const std::vector<std::string> tail(env_.events.end() - 3, env_.events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"configure 12", "close DNS guard", "release adapter"}));

  env_.events.clear();
  env_.configure_error.reset();
  env_.adapter_error = ErrorSource("access denied");
  outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().chain(), "create Wintun adapter: access denied");
  EXPECT_EQ(env_.events.back(), "open adapter");
}

TEST_F(SupervisorTest, StalledPathReconnectsWithoutRecreatingTheAdapter) {
  int selections = 0;
  env_.select = [&](const SelectionRequest&) -> Result<std::shared_ptr<Path>, ErrorSource> {
    if (++selections == 1) {
      return std::make_shared<FakePath>([] {  // never progresses
        PathStatistics s;
        s.path_age = 42s;
        s.last_rtt = 17ms;
        s.payload_bytes_received = 5000;
        s.payload_bytes_sent = 2047;
        s.streams_active = 2;
        s.udp_associations_active = 1;
        return s;
      });
    }
    return lively_path();
  };
  EXPECT_TRUE(run(false, 300ms));
  EXPECT_EQ(tokens(), (std::vector<std::string>{"CONNECTING", "CONFIGURING", "CONNECTED", "TRAFFIC_STALL",
                                                "RECONNECTING", "CONNECTED"}));
  EXPECT_EQ(std::count(env_.events.begin(), env_.events.end(), "open adapter"), 1);
  const auto log = log_messages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "reconnecting: no PONG or data for 60 ms; path_age=42s rtt=17ms down=4KB up=1KB tcp=2 udp=1");
  EXPECT_EQ(log[1], "reconnected on attempt 1");
}

TEST_F(SupervisorTest, EndedSessionIsClosedByTransport) {
  int selections = 0;
  env_.select = [&](const SelectionRequest&) -> Result<std::shared_ptr<Path>, ErrorSource> {
    if (++selections > 1) return lively_path();
    auto checks = std::make_shared<int>(0);
    return std::make_shared<FakePath>([checks] {
      PathStatistics s;
      s.ended = ++*checks > 1;  // GOAWAY arrives after the first check
      s.rtt_samples = static_cast<std::uint64_t>(*checks);
      return s;
    });
  };
  EXPECT_TRUE(run(false, 200ms));
  const auto log = log_messages();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].substr(0, 40), "reconnecting: path closed by transport; ");
  EXPECT_EQ(tokens()[3], "TRAFFIC_STALL");
}

// A packet loop that fails the first time it runs, then waits for its stop.
asio::awaitable<Result<void, ErrorSource>> fail_first_then_wait(bool first, StopToken token) {
  if (first) co_return unexpected(ErrorSource("netstack runner failed", ErrorSource("device gone")));
  co_await token.wait();
  co_return Result<void, ErrorSource>();
}

// A packet loop that ends at once the first time it runs, then waits for its stop.
asio::awaitable<Result<void, ErrorSource>> end_first_then_wait(bool first, StopToken token) {
  if (!first) co_await token.wait();
  co_return Result<void, ErrorSource>();
}

// A network watch that reports `reason` after `delay` (noting when in `*reported_at`), or, without
// one, waits for its stop.
asio::awaitable<std::optional<std::string>> watch_reporting(std::optional<std::string> reason, Duration delay,
                                                            StopToken token, const Clock& clock,
                                                            std::optional<std::chrono::steady_clock::time_point>* reported_at) {
  if (!reason) {
    co_await token.wait();
    co_return std::nullopt;
  }
  co_await sleep_for(delay, clock);
  if (reported_at) *reported_at = clock.now();
  co_return reason;
}

TEST_F(SupervisorTest, FailingPacketLoopReconnectsWithItsCauseChain) {
  int loops = 0;
  env_.select = [](const SelectionRequest&) -> Result<std::shared_ptr<Path>, ErrorSource> { return lively_path(); };
  env_.packet_loop = [&](StopToken token) { return fail_first_then_wait(++loops == 1, token); };
  EXPECT_TRUE(run(false, 200ms));
  EXPECT_EQ(tokens(), (std::vector<std::string>{"CONNECTING", "CONFIGURING", "CONNECTED", "RECONNECTING", "CONNECTED"}));
  const auto log = log_messages();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].substr(0, 71), "reconnecting: packet loop failed: netstack runner failed: device gone; ");
}

TEST_F(SupervisorTest, PacketLoopEndingIsAReasonToo) {
  int loops = 0;
  env_.select = [](const SelectionRequest&) -> Result<std::shared_ptr<Path>, ErrorSource> { return lively_path(); };
  env_.packet_loop = [&](StopToken token) { return end_first_then_wait(++loops == 1, token); };
  EXPECT_TRUE(run(false, 200ms));
  EXPECT_EQ(log_messages().at(0).substr(0, 33), "reconnecting: packet loop ended; ");
}

// The gaps between successive selections from `first` on.
std::vector<Duration> gaps(const std::vector<std::chrono::steady_clock::time_point>& times, std::size_t first) {
  std::vector<Duration> out;
  for (std::size_t i = first + 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
  return out;
}

TEST_F(SupervisorTest, ReconnectBacksOffAndFollowsInterfaceChanges) {
  timings_ = SupervisorTimings{};  // the product's schedule, on the manual clock
  int selections = 0;
  env_.discoveries = {3u, 3u, 5u, unexpected(ErrorSource("no route")), 7u};
  env_.select = [&](const SelectionRequest&) -> Result<std::shared_ptr<Path>, ErrorSource> {
    if (++selections == 1) {
      return std::make_shared<FakePath>([] { return PathStatistics{.ended = false}; });
    }
    return unexpected(ErrorSource("TLS handshake failed"));
  };
  // The path stalls after 35 s (long enough to start the reconnect afresh), then every attempt fails.
  EXPECT_TRUE(run(false, 35s + 97s));
  ASSERT_EQ(env_.selection_times.size(), 9u);
  EXPECT_EQ(env_.selection_times[1] - env_.selection_times[0], 35s);
  EXPECT_EQ(gaps(env_.selection_times, 1), (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_EQ(env_.selection_indexes[0], 3u);
  EXPECT_EQ(env_.selection_indexes[1], 3u);
  EXPECT_EQ(env_.selection_indexes[2], 5u);
  EXPECT_EQ(env_.selection_indexes[3], 5u);  // a failed discovery keeps the index
  EXPECT_EQ(env_.selection_indexes[4], 7u);
  const auto log = log_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "physical interface changed: 3 -> 5"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "physical interface changed: 5 -> 7"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "reconnect attempt 5 failed: TLS handshake failed"), log.end());
  const auto printed = tokens();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), "RECONNECTING"), 1);
}

// The physical network changes under a healthy path: the path ends at once with the change as its
// reason (no stall), discovery runs again and the next attempt follows without a delay, on the new
// interface and with a watch of its own.
TEST_F(SupervisorTest, NetworkChangeEndsThePathAndReconnectsAtOnce) {
  timings_.first_reconnect_delay = 1s;
  env_.discoveries = {3u, 5u};
  env_.select = [](const SelectionRequest&) -> Result<std::shared_ptr<Path>, ErrorSource> { return lively_path(); };
  std::optional<std::chrono::steady_clock::time_point> changed_at;
  bool reported = false;
  env_.network_watch = [&](StopToken token) {
    std::optional<std::string> reason;
    if (!std::exchange(reported, true)) reason = "network changed: default route moved from interface 3 to interface 5";
    return watch_reporting(std::move(reason), 25ms, token, clock_, &changed_at);
  };
  EXPECT_TRUE(run(false, 200ms));
  EXPECT_EQ(tokens(), (std::vector<std::string>{"CONNECTING", "CONFIGURING", "CONNECTED", "RECONNECTING", "CONNECTED"}));
  EXPECT_EQ(env_.watched, (std::vector<std::string>{"203.0.113.7 3", "203.0.113.7 5"}));
  ASSERT_EQ(env_.selection_times.size(), 2u);
  ASSERT_TRUE(changed_at);
  EXPECT_LT(env_.selection_times[1] - *changed_at, timings_.first_reconnect_delay);
  EXPECT_EQ(env_.selection_indexes, (std::vector<std::uint32_t>{3, 5}));
  const auto log = log_messages();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].rfind("reconnecting: network changed: default route moved from interface 3 to interface 5; path_age=", 0),
            0u)
      << log[0];
  EXPECT_EQ(log[1], "physical interface changed: 3 -> 5");
  EXPECT_EQ(log[2], "reconnected on attempt 1");
}

// The reconnect delay runs (a short-lived path's, then a failed attempt's): a change of the physical
// network cuts it short, and the next attempt follows at once; later delays still grow.
TEST_F(SupervisorTest, NetworkChangeCutsTheReconnectDelayShort) {
  timings_.first_reconnect_delay = 1s;
  timings_.reconnect_delay_cap = 8s;
  int loops = 0;
  env_.packet_loop = [&](StopToken token) { return end_first_then_wait(++loops == 1, token); };
  int selections = 0;
  env_.select = [&](const SelectionRequest&) -> Result<std::shared_ptr<Path>, ErrorSource> {
    if (++selections == 1 || selections == 4) return lively_path();
    return unexpected(ErrorSource("TCP connect failed"));
  };
  bool changed = false;
  env_.network_watch = [&](StopToken token) {
    std::optional<std::string> reason;
    if (selections == 2 && !std::exchange(changed, true)) {  // the delay after the first failed reconnect attempt
      reason = "network changed: default route moved from none to interface 5";
    }
    return watch_reporting(std::move(reason), 30ms, token, clock_, nullptr);
  };
  EXPECT_TRUE(run(false, 8s));
  ASSERT_EQ(env_.selection_times.size(), 4u) << testing::PrintToString(log_messages());
  EXPECT_EQ(env_.selection_times[1] - env_.selection_times[0], 1s);  // the first path was short-lived
  EXPECT_EQ(env_.selection_times[2] - env_.selection_times[1], 30ms);
  EXPECT_EQ(env_.selection_times[3] - env_.selection_times[2], 4s);
  const auto log = log_messages();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "reconnect delay cut short: network changed: default route moved from none to interface 5"),
            log.end());
}

// A network that cannot be watched (the watch ends at once without a reason) ends no path and cuts
// no delay short.
TEST_F(SupervisorTest, UnwatchableNetworkKeepsPathsAndDelays) {
  env_.network_watch = [](StopToken) -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; };
  int selections = 0;
  env_.select = [&](const SelectionRequest&) -> Result<std::shared_ptr<Path>, ErrorSource> {
    if (++selections == 1) return std::make_shared<FakePath>([] { return PathStatistics{.ended = false}; });
    return unexpected(ErrorSource("TLS handshake failed"));
  };
  EXPECT_TRUE(run(false, 400ms));
  ASSERT_GE(env_.selection_times.size(), 5u);
  const Duration expected[] = {10ms, 20ms, 40ms};  // the stalled path was short-lived: 5 ms came first
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(env_.selection_times[i + 2] - env_.selection_times[i + 1], expected[i]) << "gap " << i;
  }
  EXPECT_EQ(log_messages().at(0).rfind("reconnecting: no PONG or data for 60 ms; ", 0), 0u);
}

// A packet loop that ends after `lifetime` (as a server that ends the session would end it), or
// at a stop, and notes when it ended.
asio::awaitable<Result<void, ErrorSource>> end_after(Duration lifetime, StopToken token, const Clock& clock,
                                                     std::vector<std::chrono::steady_clock::time_point>& ends) {
  co_await until_stopped(sleep_for(lifetime, clock), token);
  ends.push_back(clock.now());
  co_return Result<void, ErrorSource>();
}

// Every selection succeeds but the server ends its paths after the given lifetimes: a path that
// lived less than 10 s counts as a failed attempt, so the wait before the next selection grows as
// after failures; one that lived 10 s or more starts afresh.
TEST_F(SupervisorTest, ShortLivedPathsBackOffLikeFailedAttempts) {
  timings_ = SupervisorTimings{};
  const std::vector<Duration> lifetimes = {0s, 0s, 0s, 2s, 0s, 0s, 0s, 0s, 15s, 0s, 9s, 10s, 0s};
  const std::vector<Duration> waits = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 0s, 1s, 2s, 0s, 1s};
  std::size_t selections = 0;
  std::vector<std::chrono::steady_clock::time_point> ends;
  env_.select = [&](const SelectionRequest&) -> Result<std::shared_ptr<Path>, ErrorSource> {
    if (selections++ >= lifetimes.size()) return unexpected(ErrorSource("TLS handshake failed"));
    return lively_path();
  };
  std::size_t loops = 0;
  env_.packet_loop = [&](StopToken token) { return end_after(lifetimes.at(loops++), token, clock_, ends); };
  EXPECT_TRUE(run(false, 250s));
  ASSERT_EQ(ends.size(), lifetimes.size());
  ASSERT_GT(env_.selection_times.size(), lifetimes.size());
  for (std::size_t i = 0; i < lifetimes.size(); ++i) {
    EXPECT_EQ(env_.selection_times[i + 1] - ends[i], waits[i]) << "after path " << i;
  }
  const auto printed = tokens();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), "CONNECTED"), static_cast<long>(lifetimes.size()));
  EXPECT_EQ(std::count(printed.begin(), printed.end(), "CONFIGURING"), 1);
}

TEST_F(SupervisorTest, AlternateHttpsEndpointOnlyWithAWebTunnel) {
  env_.select = failing();
  env_.resolved = {ip::make_address("10.1.1.1"), ip::make_address("2001:db8::1"), ip::make_address("198.51.100.9")};
  run(false, std::nullopt, /*web_tunnel=*/true);
  ASSERT_FALSE(env_.selection_alternates.empty());
  EXPECT_EQ(env_.selection_alternates[0], ip::make_address_v4("198.51.100.9"));
  EXPECT_NE(std::find(env_.events.begin(), env_.events.end(), "resolve:443"), env_.events.end());

  env_.events.clear();
  env_.selection_alternates.clear();
  run();
  EXPECT_EQ(env_.selection_alternates[0], std::nullopt);
  EXPECT_EQ(std::find(env_.events.begin(), env_.events.end(), "resolve:443"), env_.events.end());
}

TEST(AlternateHttpsEndpoint, FirstQualifyingPublicIpv4UnlessItIsTheServer) {
  const auto server = ip::make_address("203.0.113.7");
  auto pick = [&](std::vector<std::string> answers) {
    std::vector<ip::address> parsed;
    for (const auto& a : answers) parsed.push_back(ip::make_address(a));
    return pick_alternate_https_endpoint(parsed, server);
  };
  EXPECT_EQ(pick({"192.168.1.4", "198.51.100.9"}), ip::make_address_v4("198.51.100.9"));
  EXPECT_EQ(pick({"203.0.113.7", "198.51.100.9"}), std::nullopt);  // the first public one is the server
  EXPECT_EQ(pick({"0.0.0.0", "127.0.0.1", "172.20.0.1", "169.254.3.3", "10.9.9.9"}), std::nullopt);
  EXPECT_EQ(pick({"::1", "100.64.0.1"}), ip::make_address_v4("100.64.0.1"));
  EXPECT_EQ(pick({}), std::nullopt);
}

TEST(PathStatisticsLine, FormatsWholeUnits) {
  PathStatistics s;
  s.path_age = 3999ms;
  s.payload_bytes_received = 1023;
  s.payload_bytes_sent = 1024 * 1024;
  EXPECT_EQ(format_path_statistics(s), "path_age=3s rtt=none down=0KB up=1024KB tcp=0 udp=0");
  s.last_rtt = 1500us;
  s.streams_active = 7;
  EXPECT_EQ(format_path_statistics(s), "path_age=3s rtt=1ms down=0KB up=1024KB tcp=7 udp=0");
}

}  // namespace
}  // namespace zav::client
