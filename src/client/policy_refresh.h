#pragma once
// The server's client policy: fetched over each path when it comes up and every 600 s after (60 s
// after a failure, 600 s after the fourth in a row), its direct domains looked up, and the result
// published into the split rules, where flow routing reads it. Failures are silent; the last good
// policy stays in force. Also the look-ups of the split rules' own domain lists.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "common/stop_token.h"
#include "config/server_policy.h"
#include "config/split_config.h"
#include "session/session.h"

namespace zav::client {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

// Looks a host name up for a port (the system resolver, through the run environment).
using HostLookUp = std::function<asio::awaitable<Result<std::vector<asio::ip::address>, ErrorSource>>(
    std::string host, std::uint16_t port)>;

inline constexpr std::size_t LOOK_UPS_IN_FLIGHT = 16;

// The request over a logical stream to 10.77.0.1:80, the response read to the end of the stream
// (a byte over the limit is enough to refuse it), checked and parsed. Failures are messages.
asio::awaitable<Result<config::ClientPolicy, std::string>> fetch_client_policy(session::ClientSession& session);

// The IPv4 answers for `names` looked up with `port`, at most 16 look-ups at once, each given
// `limit`; a failed or late look-up adds nothing. Stops starting look-ups once `stop` is cancelled.
asio::awaitable<config::Ipv4Set> look_up_ipv4(std::vector<std::string> names, std::uint16_t port,
                                              HostLookUp look_up, Duration limit, StopToken stop);

struct PolicyRefreshTimings {
  Duration fetch_limit = std::chrono::seconds(15);
  Duration look_up_limit = std::chrono::seconds(3);
  // The wait before the next fetch, after this many failures in a row (0 after a success).
  std::function<Duration(std::uint32_t)> delay_after = config::client_policy_refresh_delay;
};

// Fetches and applies the policy over `session` until `path_token` is cancelled. Applying looks up
// every direct domain and its "www." name (port 443) and replaces the split rules' direct
// destinations only once all look-ups have finished.
asio::awaitable<void> run_client_policy_refresh(std::shared_ptr<session::ClientSession> session,
                                                std::shared_ptr<config::SplitConfig> split, StopToken path_token,
                                                HostLookUp look_up, PolicyRefreshTimings timings = {});

}  // namespace zav::client
