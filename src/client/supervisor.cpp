#include "client/supervisor.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "client/diagnostics_log.h"
#include "client/path_health.h"
#include "common/async.h"
#include "common/ipv4_ranges.h"
#include "platform/status_output.h"

namespace zav::client {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr int INITIAL_ATTEMPTS = 3;
constexpr std::uint16_t ALTERNATE_HTTPS_PORT = 443;

ErrorSource with_context(std::string context, const ErrorSource& error) { return ErrorSource(std::move(context), error); }

// Waits for `duration` unless `run` is cancelled first; returns false when it was.
asio::awaitable<bool> pause(Duration duration, const StopToken& run, const Clock& clock) {
  co_return co_await until_stopped(sleep_for(duration, clock), run);
}

// Watches one path: every period a snapshot for the health decision. Ends the path (cancelling its token) with a reason, or returns nothing when
// someone else cancelled the token first.
asio::awaitable<std::optional<std::string>> monitor_path(std::shared_ptr<Path> path, StopToken path_token,
                                                         SupervisorTimings timings, const Clock& clock) {
  Clock::time_point tick = clock.now();
  PathHealth health(timings.stall_threshold);
  while (true) {
    const bool ticked = co_await until_stopped(clock.sleep_until(tick), path_token);
    if (!ticked) co_return std::nullopt;
    tick += timings.health_check_period;
    const auto reason = health.on_tick(clock.now(), path->snapshot());
    if (reason) {
      path_token.cancel();
      co_return reason;
    }
  }
}

class Supervisor {
 public:
  Supervisor(config::NativeConfig config, StopToken run, bool probe, RunEnvironment& environment,
             SupervisorTimings timings, const Clock& clock)
      : config_(std::move(config)),
        run_(std::move(run)),
        probe_(probe),
        environment_(environment),
        timings_(timings),
        clock_(clock) {}

  asio::awaitable<Result<void, ErrorSource>> run() {
    auto index = co_await environment_.discover_physical_interface(run_);
    if (run_.is_cancelled()) co_return Result<void, ErrorSource>();
    if (!index) co_return unexpected(with_context("physical network discovery", index.error()));
    physical_index_->store(*index);

    if (config_.token_id.empty() || config_.token_id.size() > 64) {
      co_return unexpected(ErrorSource("token ID length must be within 1..=64 bytes"));
    }
    if (config_.token.size() != credentials_.token.bytes.size()) {
      co_return unexpected(ErrorSource("token must hold 32 bytes"));
    }
    credentials_.token_id = config_.token_id;
    std::copy_n(config_.token.data(), credentials_.token.bytes.size(), credentials_.token.bytes.begin());
    config_.wipe_token();

    platform::print_status("CONNECTING");
    alternate_https_ = co_await find_alternate_https_endpoint();

    auto path = co_await initial_connect();
    if (!path) co_return unexpected(path.error());
    if (!*path) co_return Result<void, ErrorSource>();  // stopped
    if (probe_) {
      auto outcome = co_await until_stopped(environment_.run_probe(*path, config_), run_);
      if (outcome) co_return std::move(*outcome);
      co_await close_stopped_path(std::move(*path));
      co_return Result<void, ErrorSource>();
    }
    auto outcome = co_await bring_up_and_serve(std::move(*path));
    co_await teardown();
    co_return outcome;
  }

 private:
  asio::awaitable<std::optional<asio::ip::address_v4>> find_alternate_https_endpoint() {
    if (!config_.web_tunnel) co_return std::nullopt;
    auto lookup = with_timeout(environment_.resolve(config_.server_name, ALTERNATE_HTTPS_PORT),
                               timings_.alternate_resolution_limit, clock_);
    auto answers = co_await until_stopped(std::move(lookup), run_);
    if (!answers || !*answers || !**answers) co_return std::nullopt;
    co_return pick_alternate_https_endpoint(***answers, config_.server_address.address());
  }

  SelectionRequest selection_request() const {
    return SelectionRequest{config_, credentials_, physical_index_->load(), alternate_https_};
  }

  // The path, nullptr when the run was stopped, or the error of the third attempt.
  asio::awaitable<Result<std::shared_ptr<Path>, ErrorSource>> initial_connect() {
    for (int attempt = 1;; ++attempt) {
      auto selected = co_await until_stopped(environment_.select_transport(selection_request()), run_);
      if (!selected) co_return std::shared_ptr<Path>();
      if (*selected) co_return std::move(**selected);
      const ErrorSource& error = selected->error();
      if (attempt == INITIAL_ATTEMPTS) {
        log_line("connect attempt " + std::to_string(attempt) + " failed, giving up: " + error.message());
        platform::print_status("ERROR_NETWORK");
        co_return unexpected(error);
      }
      log_line("connect attempt " + std::to_string(attempt) + " failed: " + error.message());
      platform::print_status("RETRY_" + std::to_string(attempt + 1));
      const bool paused = co_await pause(timings_.initial_attempt_pause, run_, clock_);
      if (!paused) co_return std::shared_ptr<Path>();
    }
  }

  asio::awaitable<Result<void, ErrorSource>> bring_up_and_serve(std::shared_ptr<Path> path) {
    platform::print_status("CONFIGURING");
    auto adapter = environment_.open_adapter();
    if (!adapter) co_return unexpected(with_context("create Wintun adapter", adapter.error()));
    adapter_open_ = true;
    if (auto guard = co_await environment_.install_dns_guard(adapter->luid); !guard) {
      co_return unexpected(guard.error());
    }
    dns_guard_installed_ = true;
    auto configured = co_await environment_.configure_tunnel_interface(adapter->interface_index, run_);
    if (run_.is_cancelled()) {
      co_await close_stopped_path(std::move(path));
      co_return Result<void, ErrorSource>();
    }
    if (!configured) co_return unexpected(with_context("configure tunnel network", configured.error()));
    platform::print_status("CONNECTED");
    co_await environment_.prepare_flow_state();
    flow_state_prepared_ = true;

    while (true) {
      const Clock::time_point served_from = clock_.now();
      std::string reason = co_await serve_path(path);
      if (run_.is_cancelled()) {
        co_await close_stopped_path(std::move(path));
        co_return Result<void, ErrorSource>();
      }
      const bool short_lived = clock_.now() - served_from < timings_.minimum_path_lifetime;
      log_line("reconnecting: " + reason + "; " + format_path_statistics(path->snapshot()));
      auto old_path_closed = with_timeout(path->close(), timings_.old_path_shutdown_budget, clock_);
      co_await until_stopped(std::move(old_path_closed), run_);
      path.reset();
      path = co_await reconnect(short_lived);
      if (!path) co_return Result<void, ErrorSource>();  // stopped
      platform::print_status("CONNECTED");
    }
  }

  // Runs the per-path work until the path is lost or the run stops; returns the reconnect reason
  // (and prints "TRAFFIC_STALL"/"RECONNECTING" when the run goes on).
  asio::awaitable<std::string> serve_path(std::shared_ptr<Path> path) {
    StopToken path_token = run_.child();
    auto [loop_outcome, monitor_reason] =
        co_await (run_packet_loop(path, path_token) &&
                  (monitor_path(path, path_token, timings_, clock_) && run_policy_refresh(path, path_token)));
    if (run_.is_cancelled()) co_return std::string();

    std::string reason;
    if (monitor_reason) {
      reason = *monitor_reason;
      platform::print_status("TRAFFIC_STALL");
    } else if (!loop_outcome) {
      reason = "packet loop failed: " + loop_outcome.error().chain();
    } else {
      reason = "packet loop ended";
    }
    platform::print_status("RECONNECTING");
    co_return reason;
  }

  // Tries until a path is up; nullptr when the run was stopped. A lost path that was short-lived
  // counts as one more failed attempt: the delay goes on growing from where the last reconnect left
  // it, and only a path that lived long enough starts the next reconnect afresh.
  asio::awaitable<std::shared_ptr<Path>> reconnect(bool lost_path_was_short_lived) {
    if (lost_path_was_short_lived) {
      const bool waited = co_await wait_reconnect_delay();
      if (!waited) co_return nullptr;
    } else {
      reconnect_delay_ = timings_.first_reconnect_delay;
    }
    for (std::uint64_t attempt = 1;; ++attempt) {
      auto index = co_await environment_.discover_physical_interface(run_);
      if (run_.is_cancelled()) co_return nullptr;
      if (index && *index != physical_index_->load()) {
        log_line("physical interface changed: " + std::to_string(physical_index_->load()) + " -> " +
                 std::to_string(*index));
        physical_index_->store(*index);
      }
      auto selected = co_await until_stopped(environment_.select_transport(selection_request()), run_);
      if (!selected) co_return nullptr;
      if (*selected) {
        log_line("reconnected on attempt " + std::to_string(attempt));
        co_return std::move(**selected);
      }
      log_line("reconnect attempt " + std::to_string(attempt) + " failed: " + selected->error().message());
      const bool waited = co_await wait_reconnect_delay();
      if (!waited) co_return nullptr;
    }
  }

  // Waits the reconnect delay, then doubles it up to the cap; false when the run was stopped.
  asio::awaitable<bool> wait_reconnect_delay() {
    const bool paused = co_await pause(reconnect_delay_, run_, clock_);
    reconnect_delay_ = std::min(reconnect_delay_ * 2, timings_.reconnect_delay_cap);
    co_return paused;
  }

  // The packet loop ends the path when the path token is cancelled; the loop's end cancels the
  // token in turn, so that the monitor and the policy refresh stop with it.
  asio::awaitable<Result<void, ErrorSource>> run_packet_loop(std::shared_ptr<Path> path, StopToken path_token) {
    auto outcome = co_await environment_.run_packet_loop(std::move(path), path_token, physical_index_);
    path_token.cancel();
    co_return outcome;
  }

  asio::awaitable<void> run_policy_refresh(std::shared_ptr<Path> path, StopToken path_token) {
    co_await until_stopped(environment_.run_policy_refresh(std::move(path), path_token), path_token);
  }

  // A stopped run says GOAWAY on its path but does not wait long for it: the front-end expects
  // the process to end promptly, and the session's own shutdown goes on without us.
  asio::awaitable<void> close_stopped_path(std::shared_ptr<Path> path) {
    co_await with_timeout(path->close(), timings_.final_path_shutdown_budget, clock_);
  }

  asio::awaitable<void> teardown() {
    if (flow_state_prepared_) environment_.release_flow_state();
    if (dns_guard_installed_) co_await environment_.close_dns_guard();
    if (adapter_open_) environment_.release_adapter();
  }

  config::NativeConfig config_;
  StopToken run_;
  bool probe_;
  RunEnvironment& environment_;
  SupervisorTimings timings_;
  const Clock& clock_;
  session::Credentials credentials_;
  std::shared_ptr<std::atomic<std::uint32_t>> physical_index_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::optional<asio::ip::address_v4> alternate_https_;
  Duration reconnect_delay_ = timings_.first_reconnect_delay;
  bool adapter_open_ = false;
  bool dns_guard_installed_ = false;
  bool flow_state_prepared_ = false;
};

}  // namespace

std::string format_path_statistics(const PathStatistics& s) {
  using std::chrono::duration_cast;
  std::string rtt = s.last_rtt
                        ? std::to_string(duration_cast<std::chrono::milliseconds>(*s.last_rtt).count()) + "ms"
                        : "none";
  return "path_age=" + std::to_string(duration_cast<std::chrono::seconds>(s.path_age).count()) + "s rtt=" + rtt +
         " down=" + std::to_string(s.payload_bytes_received / 1024) + "KB up=" +
         std::to_string(s.payload_bytes_sent / 1024) + "KB tcp=" + std::to_string(s.streams_active) +
         " udp=" + std::to_string(s.udp_associations_active);
}

std::optional<asio::ip::address_v4> pick_alternate_https_endpoint(const std::vector<asio::ip::address>& answers,
                                                                  const asio::ip::address& server_address) {
  for (const auto& answer : answers) {
    if (!answer.is_v4()) continue;
    if (in_any(ALTERNATE_ENDPOINT_REFUSED_V4, answer.to_v4().to_uint())) continue;
    if (server_address.is_v4() && server_address.to_v4() == answer.to_v4()) return std::nullopt;
    return answer.to_v4();
  }
  return std::nullopt;
}

asio::awaitable<Result<void, ErrorSource>> supervise(config::NativeConfig config, StopToken run, bool probe,
                                                     RunEnvironment& environment, SupervisorTimings timings,
                                                     const Clock& clock) {
  Supervisor supervisor(std::move(config), std::move(run), probe, environment, timings, clock);
  co_return co_await supervisor.run();
}

}  // namespace zav::client
