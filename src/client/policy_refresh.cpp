#include "client/policy_refresh.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <mutex>
#include <optional>

#include "client/read_to_end.h"
#include "common/async.h"
#include "common/task_set.h"

namespace zav::client {
namespace {

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint16_t DIRECT_DOMAIN_PORT = 443;

// Names still to look up and what the look-ups found, shared by the lanes of one round. The lanes
// run on the caller's executor, which may be several threads.
struct LookUpRound {
  std::mutex mutex;
  std::vector<std::string> names;
  std::size_t next = 0;
  config::Ipv4Set found;

  std::optional<std::string> take_name() {
    std::lock_guard lock(mutex);
    if (next == names.size()) return std::nullopt;
    return names[next++];
  }
  void add(const std::vector<asio::ip::address>& answers) {
    std::lock_guard lock(mutex);
    for (const auto& address : answers) {
      if (address.is_v4()) found.insert(address.to_v4().to_uint());
    }
  }
};

asio::awaitable<std::monostate> look_up_lane(std::shared_ptr<LookUpRound> round, std::uint16_t port,
                                             HostLookUp look_up, Duration limit, StopToken stop) {
  while (!stop.is_cancelled()) {
    auto name = round->take_name();
    if (!name) break;
    auto limited = with_timeout(look_up(std::move(*name), port), limit);
    auto answers = co_await until_stopped(std::move(limited), stop);
    if (answers && *answers && **answers) round->add(***answers);
  }
  co_return std::monostate();
}

// 0.0.0.0 and loopback are never a direct destination of the server.
bool is_usable_direct_address(std::uint32_t address) { return address != 0 && (address >> 24) != 127; }

asio::awaitable<config::DirectDestinations> resolve_policy(const config::ClientPolicy& policy, HostLookUp look_up,
                                                           Duration limit, StopToken stop) {
  std::vector<std::string> names;
  names.reserve(policy.direct_domains.size() * 2);
  for (const auto& domain : policy.direct_domains) {
    names.push_back(domain);
    names.push_back("www." + domain);
  }
  config::DirectDestinations direct;
  direct.addresses = co_await look_up_ipv4(std::move(names), DIRECT_DOMAIN_PORT, std::move(look_up), limit, stop);
  std::erase_if(direct.addresses, [](std::uint32_t address) { return !is_usable_direct_address(address); });
  direct.networks = config::direct_ipv4_networks(policy);
  co_return direct;
}

// One fetch and, on success, the published result. False on any failure.
asio::awaitable<bool> refresh_once(std::shared_ptr<session::ClientSession> session,
                                   std::shared_ptr<config::SplitConfig> split, StopToken path_token,
                                   HostLookUp look_up, const PolicyRefreshTimings& timings) {
  auto fetched = co_await with_timeout(fetch_client_policy(*session), timings.fetch_limit);
  if (!fetched || !*fetched) co_return false;
  auto direct = co_await resolve_policy(**fetched, std::move(look_up), timings.look_up_limit, path_token);
  if (path_token.is_cancelled()) co_return false;  // the look-ups were cut short: publish nothing partial
  split->publish_direct_destinations(std::move(direct));
  co_return true;
}

}  // namespace

asio::awaitable<Result<config::ClientPolicy, std::string>> fetch_client_policy(session::ClientSession& session) {
  const auto host = config::CLIENT_POLICY_HOST;
  auto target = protocol::TargetAddress::ipv4(asio::ip::make_address_v4(std::string(host)).to_bytes(),
                                              config::CLIENT_POLICY_PORT);
  auto stream = co_await session.open_stream(std::move(target));
  if (!stream) co_return unexpected("client policy stream: " + stream.error().message());
  auto [write_error, written] =
      co_await asio::async_write(*stream, asio::buffer(config::CLIENT_POLICY_REQUEST), as_tuple);
  if (write_error) co_return unexpected("client policy request: " + write_error.message());

  // One byte over the limit tells a response that is too large.
  auto response = co_await read_to_end(*stream, config::MAX_CLIENT_POLICY_RESPONSE + 1);
  if (!response) co_return unexpected("client policy response: " + response.error().message());
  co_return config::parse_client_policy_response(*response);
}

asio::awaitable<config::Ipv4Set> look_up_ipv4(std::vector<std::string> names, std::uint16_t port,
                                              HostLookUp look_up, Duration limit, StopToken stop) {
  // A stop of the caller still lets the lanes end before the round goes.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto round = std::make_shared<LookUpRound>();
  round->names = std::move(names);
  // A task set rather than a parallel group: Asio 1.81's ranged group is not safe to launch on a
  // multi-threaded executor, and a group's cancellation crosses executors (rule 1 of common/async.h).
  TaskSet<std::monostate> lanes(co_await asio::this_coro::executor, LOOK_UPS_IN_FLIGHT);
  for (std::size_t i = 0; i < std::min(LOOK_UPS_IN_FLIGHT, round->names.size()); ++i) {
    lanes.spawn(look_up_lane(round, port, look_up, limit, stop));
  }
  co_await lanes.join();  // returns early only when this wait is cancelled
  lanes.abort();
  co_await lanes.join();
  co_return std::move(round->found);
}

asio::awaitable<void> run_client_policy_refresh(std::shared_ptr<session::ClientSession> session,
                                                std::shared_ptr<config::SplitConfig> split, StopToken path_token,
                                                HostLookUp look_up, PolicyRefreshTimings timings) {
  std::uint32_t failures = 0;
  while (!path_token.is_cancelled()) {
    const bool refreshed = co_await refresh_once(session, split, path_token, look_up, timings);
    failures = refreshed ? 0 : (failures == UINT32_MAX ? failures : failures + 1);
    const bool waited = co_await until_stopped(sleep_for(timings.delay_after(failures)), path_token);
    if (!waited) co_return;
  }
}

}  // namespace zav::client
