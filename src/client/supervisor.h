#pragma once
// The connection supervisor: turns a validated configuration into a working path and keeps it
// working. It owns the sequencing (attempts, bring-up, per-path work, reconnects, teardown) and the
// status tokens and log lines that go with it; the pieces it sequences come from a RunEnvironment,
// so the state machine is the same whether they are the real network or test doubles.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/result.h"
#include "common/stop_token.h"
#include "config/native_config.h"
#include "session/auth.h"

namespace zav::client {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

// The figures of a path that the supervisor watches and logs (a copy of the session's snapshot).
struct PathStatistics {
  bool ended = false;
  Duration path_age{};
  std::optional<Duration> last_rtt;
  std::uint64_t payload_bytes_sent = 0;
  std::uint64_t payload_bytes_received = 0;
  std::uint64_t streams_active = 0;
  std::uint64_t udp_associations_active = 0;
  std::uint64_t rtt_samples = 0;
  std::uint64_t empty_pongs = 0;
  std::uint64_t unmatched_pongs = 0;
};

// An authenticated path to the server: a session over one transport.
class Path {
 public:
  virtual ~Path() = default;
  virtual PathStatistics snapshot() const = 0;
  // Orderly shutdown of the session and its transport.
  virtual asio::awaitable<void> close() = 0;
};

struct SelectionRequest {
  const config::NativeConfig& config;
  // The run's only copy of the decoded token: every reconnect authenticates with it again.
  const session::Credentials& credentials;
  std::uint32_t physical_interface_index;
  std::optional<asio::ip::address_v4> alternate_https_endpoint;
};

struct AdapterIdentity {
  std::uint64_t luid = 0;
  std::uint32_t interface_index = 0;
};

// The pieces the supervisor sequences. Set-up items it asks for (adapter, DNS guard, split rules,
// process-name cache) are held by the environment until the matching release call.
class RunEnvironment {
 public:
  virtual ~RunEnvironment() = default;

  // Blocking work (helper scripts, filters, look-ups) runs off the I/O threads. A call given the
  // run token returns soon after it is cancelled, whatever it was waiting for.
  virtual asio::awaitable<Result<std::uint32_t, ErrorSource>> discover_physical_interface(StopToken run) = 0;
  // The system resolver's answers for host:port, in order.
  virtual asio::awaitable<Result<std::vector<asio::ip::address>, ErrorSource>> resolve(std::string host,
                                                                                       std::uint16_t port) = 0;
  // Prints the ATTEMPT_ and TRANSPORT_ tokens itself. Dropping the awaitable closes its sockets.
  virtual asio::awaitable<Result<std::shared_ptr<Path>, ErrorSource>> select_transport(SelectionRequest request) = 0;

  virtual Result<AdapterIdentity, ErrorSource> open_adapter() = 0;
  virtual asio::awaitable<Result<void, ErrorSource>> install_dns_guard(std::uint64_t adapter_luid) = 0;
  virtual asio::awaitable<Result<void, ErrorSource>> configure_tunnel_interface(std::uint32_t interface_index,
                                                                               StopToken run) = 0;
  // Loads the split rules and creates the empty process-name cache (off the I/O threads).
  virtual asio::awaitable<void> prepare_flow_state() = 0;

  // Fetches the server policy now and then until `path_token` is cancelled.
  virtual asio::awaitable<void> run_policy_refresh(std::shared_ptr<Path> path, StopToken path_token) = 0;
  // Returns once `path_token` is cancelled, the session closed or one of its tasks ended, after
  // stopping the rest. `physical_interface_index` is read for every direct flow.
  virtual asio::awaitable<Result<void, ErrorSource>> run_packet_loop(
      std::shared_ptr<Path> path, StopToken path_token,
      std::shared_ptr<const std::atomic<std::uint32_t>> physical_interface_index) = 0;
  virtual asio::awaitable<Result<void, ErrorSource>> run_probe(std::shared_ptr<Path> path,
                                                               const config::NativeConfig& config) = 0;

  virtual void release_flow_state() = 0;
  // Prints "DNS_GUARD_CLOSE_FAILED" on stderr itself when closing fails.
  virtual asio::awaitable<void> close_dns_guard() = 0;
  virtual void release_adapter() = 0;
};

// The supervisor's clock: the defaults are the product's; tests shorten them.
struct SupervisorTimings {
  Duration initial_attempt_pause = std::chrono::seconds(2);
  Duration first_reconnect_delay = std::chrono::seconds(1);
  Duration reconnect_delay_cap = std::chrono::seconds(30);
  // A path served for less than this counts as a failed attempt for the reconnect delay, so a
  // server that ends every session as soon as it is made sees the delays grow as after failures.
  Duration minimum_path_lifetime = std::chrono::seconds(10);
  Duration health_check_period = std::chrono::seconds(5);
  Duration stall_threshold = std::chrono::seconds(35);
  Duration old_path_shutdown_budget = std::chrono::seconds(3);
  // What a stopped run gives its path to say GOAWAY, so that the process ends promptly.
  Duration final_path_shutdown_budget = std::chrono::milliseconds(500);
  Duration alternate_resolution_limit = std::chrono::seconds(5);
};

// Every pause, time limit and health check runs on `clock`, which outlives the run.
asio::awaitable<Result<void, ErrorSource>> supervise(config::NativeConfig config, StopToken run, bool probe,
                                                     RunEnvironment& environment, SupervisorTimings timings = {},
                                                     const Clock& clock = steady_clock());

// "path_age=12s rtt=34ms down=5KB up=1KB tcp=2 udp=1"
std::string format_path_statistics(const PathStatistics& statistics);

// The first qualifying IPv4 answer when it differs from the server's own address.
std::optional<asio::ip::address_v4> pick_alternate_https_endpoint(const std::vector<asio::ip::address>& answers,
                                                                  const asio::ip::address& server_address);

}  // namespace zav::client
