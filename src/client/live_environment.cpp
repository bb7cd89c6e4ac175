#include "client/live_environment.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <cstdlib>

#include "client/diagnostics_log.h"
#include "client/probe_run.h"
#include "common/async.h"
#include "common/blocking_work.h"
#include "packet/packet_loop.h"
#include "platform/system_resolver.h"
#include "platform/network_helper.h"
#include "platform/network_watch.h"
#include "transport/selection.h"

namespace zav::client {
namespace {

using namespace std::chrono_literals;

constexpr auto LOOK_UP_LIMIT = 5s;

ErrorSource to_source(const platform::PlatformError& error) { return ErrorSource(error.message(), error.cause()); }
ErrorSource to_source(const session::ClientError& error) { return ErrorSource(error.message(), error.cause()); }

// A session over one transport, as the supervisor sees it.
class SessionPath final : public Path {
 public:
  explicit SessionPath(std::shared_ptr<session::ClientSession> session) : session_(std::move(session)) {}

  PathStatistics snapshot() const override {
    const session::SessionSnapshot s = session_->snapshot();
    PathStatistics out;
    out.ended = s.ended;
    out.path_age = s.path_age;
    if (s.last_rtt) out.last_rtt = *s.last_rtt;
    out.payload_bytes_sent = s.payload_bytes_sent;
    out.payload_bytes_received = s.payload_bytes_received;
    out.streams_active = s.streams_active;
    out.udp_associations_active = s.udp_associations_active;
    out.rtt_samples = s.rtt_samples;
    out.empty_pongs = s.empty_pongs;
    out.unmatched_pongs = s.unmatched_pongs;
    return out;
  }
  asio::awaitable<void> close() override { co_await session_->close(); }
  const std::shared_ptr<session::ClientSession>& session() const { return session_; }

 private:
  std::shared_ptr<session::ClientSession> session_;
};

}  // namespace

LiveEnvironment::LiveEnvironment(asio::any_io_executor executor, asio::any_io_executor connection_executor,
                                 bool skip_direct_tls)
    : executor_(std::move(executor)),
      connection_executor_(std::move(connection_executor)),
      skip_direct_tls_(skip_direct_tls) {
  const char* name = std::getenv("ZAV_ADAPTER_NAME");
  adapter_name_ = name != nullptr ? name : std::string(platform::DEFAULT_ADAPTER_NAME);
}

LiveEnvironment::~LiveEnvironment() { blocking_pool_.join(); }

asio::awaitable<Result<std::uint32_t, ErrorSource>> LiveEnvironment::discover_physical_interface(StopToken run) {
  auto discover = [limits = platform::HelperLimits{.stop = std::move(run)}] {
    return platform::discover_physical_interface(limits);
  };
  auto index = co_await run_blocking(blocking_pool_.get_executor(), std::move(discover));
  if (!index) co_return unexpected(to_source(index.error()));
  co_return *index;
}

// The system resolver cannot be interrupted, so each look-up gets a thread of its own that is
// left behind when the time limit (or a stop) ends the wait. While a hanging resolver holds every
// place of the allowance, a look-up fails at once: it would only have timed out.
asio::awaitable<Result<std::vector<asio::ip::address>, ErrorSource>> LiveEnvironment::resolve(std::string host,
                                                                                              std::uint16_t port) {
  auto place = resolver_threads_.take();
  if (!place) co_return unexpected(ErrorSource("resolver threads exhausted"));
  auto lookup = [host = std::move(host), port, place = std::move(*place)] {
    return platform::look_up_with_system(host, port);
  };
  auto answers = co_await with_timeout(run_on_own_thread(std::move(lookup)), LOOK_UP_LIMIT);
  if (!answers || !*answers) co_return unexpected(ErrorSource("deadline has elapsed"));
  if (!**answers) co_return unexpected(ErrorSource((**answers).error()));
  co_return std::move(**answers).value();
}

asio::awaitable<Result<std::shared_ptr<Path>, ErrorSource>> LiveEnvironment::select_transport(
    SelectionRequest request) {
  transport::SelectionInputs inputs{request.config, request.credentials,
                                    platform::SocketProtector(request.physical_interface_index),
                                    request.alternate_https_endpoint, skip_direct_tls_};
  auto path = co_await transport::select_transport(connection_executor_, std::move(inputs));
  if (!path) co_return unexpected(to_source(path.error()));
  co_return std::make_shared<SessionPath>(std::move(path->session));
}

Result<AdapterIdentity, ErrorSource> LiveEnvironment::open_adapter() {
  auto adapter = platform::TunAdapter::open(adapter_name_, platform::TunOffload::On);
  if (!adapter) return unexpected(to_source(adapter.error()));
  adapter_ = std::move(*adapter);
  return AdapterIdentity{adapter_->luid(), adapter_->interface_index()};
}

asio::awaitable<Result<void, ErrorSource>> LiveEnvironment::install_dns_guard(std::uint64_t adapter_luid) {
  auto install = [adapter_luid] { return platform::install_dns_guard(adapter_luid); };
  auto guard = co_await run_blocking(blocking_pool_.get_executor(), std::move(install));
  if (!guard) co_return unexpected(to_source(guard.error()));
  dns_guard_.emplace(std::move(*guard));
  co_return Result<void, ErrorSource>();
}

asio::awaitable<Result<void, ErrorSource>> LiveEnvironment::configure_tunnel_interface(std::uint32_t interface_index,
                                                                                      StopToken run) {
  auto configure = [interface_index, name = adapter_name_, limits = platform::HelperLimits{.stop = std::move(run)}] {
    return platform::configure_tunnel_interface(interface_index, name, limits);
  };
  auto configured = co_await run_blocking(blocking_pool_.get_executor(), std::move(configure));
  if (!configured) co_return unexpected(to_source(configured.error()));
  co_return Result<void, ErrorSource>();
}

asio::awaitable<void> LiveEnvironment::prepare_flow_state() {
  split_config_ = co_await run_blocking(blocking_pool_.get_executor(), config::load_split_config);
  split_domains_published_ = false;
  process_names_ = std::make_shared<packet::ProcessNameCache>();
}

void LiveEnvironment::release_flow_state() {
  process_names_.reset();
  split_config_.reset();
}

HostLookUp LiveEnvironment::host_look_up() {
  return [this](std::string host, std::uint16_t port) { return resolve(std::move(host), port); };
}

asio::awaitable<void> LiveEnvironment::run_policy_refresh(std::shared_ptr<Path> path, StopToken path_token) {
  co_await run_client_policy_refresh(static_cast<SessionPath&>(*path).session(), split_config_, std::move(path_token),
                                     host_look_up());
}

// The look-ups go through the tunnel like any application's, so they wait for a packet loop. A
// loop that ends first leaves them to the next one.
asio::awaitable<void> LiveEnvironment::publish_split_domains(StopToken loop_token) {
  if (!split_config_ || split_domains_published_) co_return;
  const auto& rules = split_config_->rules();
  constexpr std::uint16_t SPLIT_DOMAIN_PORT = 80;
  constexpr auto SPLIT_DOMAIN_LOOK_UP_LIMIT = 3s;
  auto bypass = co_await look_up_ipv4(rules.bypass_domains, SPLIT_DOMAIN_PORT, host_look_up(),
                                      SPLIT_DOMAIN_LOOK_UP_LIMIT, loop_token);
  auto vpn_only = co_await look_up_ipv4(rules.vpn_only_domains, SPLIT_DOMAIN_PORT, host_look_up(),
                                        SPLIT_DOMAIN_LOOK_UP_LIMIT, loop_token);
  if (loop_token.is_cancelled()) co_return;
  split_config_->publish_domain_addresses(std::move(bypass), std::move(vpn_only));
  split_domains_published_ = true;
}

namespace {

// The packet loop, then the end of the loop's background work.
asio::awaitable<Result<void, ErrorSource>> run_loop_and_end(asio::any_io_executor executor,
                                                            std::shared_ptr<platform::TunAdapter> adapter,
                                                            StopToken loop_token,
                                                            std::shared_ptr<const packet::FlowContext> context) {
  auto ended = co_await packet::run_packet_loop(std::move(executor), std::move(adapter), loop_token, std::move(context));
  loop_token.cancel();
  co_return ended;
}

}  // namespace

// The look-ups of the split rules' domain lists run beside the loop, where flows reach the tunnel.
asio::awaitable<Result<void, ErrorSource>> LiveEnvironment::run_packet_loop(
    std::shared_ptr<Path> path, StopToken path_token,
    std::shared_ptr<const std::atomic<std::uint32_t>> physical_interface_index) {
  auto context = std::make_shared<packet::FlowContext>();
  context->session = static_cast<SessionPath&>(*path).session();
  context->physical_interface = std::move(physical_interface_index);
  context->split = split_config_;
  context->process_names = process_names_;
  context->blocking = blocking_pool_.get_executor();
  context->relays = context->session->context()->executor;
  const StopToken loop_token = path_token.child();
  // Both on the caller's executor, so that a cancellation reaches them in place.
  const auto here = co_await asio::this_coro::executor;
  auto [order, loop_failure, ended, look_up_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(here, run_loop_and_end(executor_, adapter_, loop_token, std::move(context)), asio::deferred),
          asio::co_spawn(here, publish_split_domains(loop_token), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (loop_failure) co_return unexpected(ErrorSource("packet worker panicked"));  // [sic]
  co_return ended;
}

// The watch blocks in the system's change reports, so it runs on a thread of its own, which sees
// `stop` within one poll.
asio::awaitable<std::optional<std::string>> LiveEnvironment::watch_network(asio::ip::address_v4 server,
                                                                           std::uint32_t physical_interface_index,
                                                                           StopToken stop) {
  const platform::WatchedPath watched{.server_address = server.to_uint(),
                                      .physical_interface_index = physical_interface_index,
                                      .adapter_interface_index = adapter_ ? adapter_->interface_index() : 0};
  auto watch = [watched, stop] { return platform::wait_for_network_change(watched, stop); };
  auto change = co_await run_on_own_thread(std::move(watch));
  if (change && !*change) {
    log_line("network watch failed: " + change->error().full_message());
    co_await stop.wait();
  }
  if (!change || !*change) co_return std::nullopt;
  co_return std::move(**change);
}

asio::awaitable<Result<void, ErrorSource>> LiveEnvironment::run_probe(std::shared_ptr<Path> path,
                                                                      const config::NativeConfig& config) {
  co_return co_await run_probe_checks(static_cast<SessionPath&>(*path).session(), config);
}

asio::awaitable<void> LiveEnvironment::close_dns_guard() {
  if (!dns_guard_) co_return;
  auto close = [guard = std::move(*dns_guard_)]() mutable { platform::close_dns_guard(std::move(guard)); };
  dns_guard_.reset();
  co_await run_blocking(blocking_pool_.get_executor(), std::move(close));
}

void LiveEnvironment::release_adapter() { adapter_.reset(); }

}  // namespace zav::client
