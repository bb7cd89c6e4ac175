#pragma once
// What the flow workers share for one packet loop: the session that carries tunnelled flows, the
// physical interface that direct flows are pinned to, the split rules and the process names. Also
// the one routing step both workers take for a new flow.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <atomic>
#include <cstdint>
#include <memory>

#include "config/split_config.h"
#include "netstack/address.h"
#include "packet/flow_routing.h"
#include "platform/process_lookup.h"
#include "protocol/target_address.h"
#include "session/session.h"

namespace zav::packet {

namespace asio = boost::asio;

struct FlowContext {
  std::shared_ptr<session::ClientSession> session;
  // Read when a direct flow starts: the network helper may move it while the loop runs.
  std::shared_ptr<const std::atomic<std::uint32_t>> physical_interface;
  std::shared_ptr<const config::SplitConfig> split;  // none: every flow goes through the tunnel
  std::shared_ptr<ProcessNameCache> process_names;
  // Where blocking work runs (the /proc scan of a process lookup), never an I/O thread.
  asio::any_io_executor blocking;
  // Where the relays run: the session's executor, so that a relay, its logical stream or UDP
  // association and the session's reader and writer wake each other on one thread.
  asio::any_io_executor relays;
};

inline constexpr std::uint16_t DNS_PORT = 53;

// The route of a new IPv4 flow from `source` to `destination`: DNS always through the tunnel,
// else the split rules' decision, looking the owning process up (off the I/O threads) only when an
// application rule can apply.
asio::awaitable<FlowRoute> decide_route(const FlowContext& context, platform::FlowProtocol protocol,
                                        const netstack::SocketAddress& source,
                                        const netstack::SocketAddress& destination);

// The IPv4 address of an IPv4 socket address.
asio::ip::address_v4 ipv4_of(const netstack::SocketAddress& address);

// The session's target for a socket address.
protocol::TargetAddress target_of(const netstack::SocketAddress& address);

}  // namespace zav::packet
