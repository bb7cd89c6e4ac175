#pragma once
// The run environment of a real run: the platform's discovery, adapter, DNS guard and network
// configuration, the transport selection, and the probe, behind the supervisor's interface.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <string>

#include "client/policy_refresh.h"
#include "common/blocking_work.h"
#include "client/supervisor.h"
#include "config/split_config.h"
#include "packet/flow_routing.h"
#include "platform/dns_guard.h"
#include "platform/tun_adapter.h"
#include "session/auth.h"
#include "session/session.h"

namespace zav::client {

class LiveEnvironment final : public RunEnvironment {
 public:
  // `executor`: the runtime's own executor (not a strand), on which the packet loop runs; the
  // transports and sessions run on `connection_executor` (not a strand either), and the TCP flows
  // beside their session. `skip_direct_tls`: "--probe-https" was given. The adapter's name comes
  // from ZAV_ADAPTER_NAME (default "zav0"), checked when the adapter opens.
  LiveEnvironment(asio::any_io_executor executor, asio::any_io_executor connection_executor, bool skip_direct_tls);
  // Waits for blocking work still running; each piece ends soon after the run stops.
  ~LiveEnvironment() override;

  asio::awaitable<Result<std::uint32_t, ErrorSource>> discover_physical_interface(StopToken run) override;
  asio::awaitable<Result<std::vector<asio::ip::address>, ErrorSource>> resolve(std::string host,
                                                                               std::uint16_t port) override;
  asio::awaitable<Result<std::shared_ptr<Path>, ErrorSource>> select_transport(SelectionRequest request) override;
  Result<AdapterIdentity, ErrorSource> open_adapter() override;
  asio::awaitable<Result<void, ErrorSource>> install_dns_guard(std::uint64_t adapter_luid) override;
  asio::awaitable<Result<void, ErrorSource>> configure_tunnel_interface(std::uint32_t interface_index,
                                                                       StopToken run) override;
  asio::awaitable<void> prepare_flow_state() override;
  asio::awaitable<void> run_policy_refresh(std::shared_ptr<Path> path, StopToken path_token) override;
  asio::awaitable<Result<void, ErrorSource>> run_packet_loop(
      std::shared_ptr<Path> path, StopToken path_token,
      std::shared_ptr<const std::atomic<std::uint32_t>> physical_interface_index) override;
  asio::awaitable<std::optional<std::string>> watch_network(asio::ip::address_v4 server,
                                                            std::uint32_t physical_interface_index,
                                                            StopToken stop) override;
  asio::awaitable<Result<void, ErrorSource>> run_probe(std::shared_ptr<Path> path,
                                                       const config::NativeConfig& config) override;
  void release_flow_state() override;
  asio::awaitable<void> close_dns_guard() override;
  void release_adapter() override;

 private:
  // Looks up the split rules' domain lists once flows can reach a name server: when a packet loop
  // runs. Publishes nothing when `loop_token` ends the look-ups early.
  asio::awaitable<void> publish_split_domains(StopToken loop_token);
  HostLookUp host_look_up();

  asio::any_io_executor executor_;
  asio::any_io_executor connection_executor_;
  bool skip_direct_tls_;
  std::string adapter_name_;
  // Helper scripts and the DNS guard's netlink calls, one at a time.
  asio::thread_pool blocking_pool_{1};
  // The threads of look-ups still running. The callers have 33 look-ups in flight at most (16 for
  // the policy, 16 for the split rules, 1 for the supervisor); the rest of the places go to
  // look-ups a hanging resolver left behind.
  ThreadAllowance resolver_threads_{64};
  std::shared_ptr<platform::TunAdapter> adapter_;
  std::optional<platform::DnsGuard> dns_guard_;
  // For the run, across reconnects: the split rules with what is published into them, whether the
  // addresses of their domain lists were found yet, and the names of the processes that own flows.
  std::shared_ptr<config::SplitConfig> split_config_;
  bool split_domains_published_ = false;
  std::shared_ptr<packet::ProcessNameCache> process_names_;
};

}  // namespace zav::client
