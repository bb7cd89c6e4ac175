#pragma once
// The TCP side of the packet loop: every connection the stack accepted becomes one relay, through
// the tunnel (a logical stream) or straight out of the physical interface (a kernel socket pinned
// to it). Relays copy both ways with half-closes passed on; an abnormal end on either side resets
// the other, so a truncated transfer never looks complete.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <variant>
#include <string>

#include "netstack/bridge.h"
#include "packet/flow_context.h"

namespace zav::packet {

// Application connections served at once. A connection holds its place from its acceptance until
// it has ended both ways in the stack; its relay may still be ending its logical stream or socket
// then, without a place, so that a client that opens one short connection after another never
// finds its previous one still counted. Relays still ending take up to as many again.
inline constexpr std::size_t MAX_TCP_RELAYS = 128;
inline constexpr std::size_t MAX_TCP_RELAY_TASKS = 2 * MAX_TCP_RELAYS;
// A relay moves up to this much per read and write: a full window of the stack's receive ring, and
// four of the session's 16 KiB stream blocks. With 8 KiB a relay woken at once for each arriving
// segment sent one small STREAM_DATA frame per TLS write, which cost the reference server more
// than the upload it carried. The buffers are not zeroed, so a short flow touches a page or two.
inline constexpr std::size_t TCP_RELAY_BUFFER = 64 * 1024;

// Connects to `destination` from a socket pinned to `physical_interface`, within `connect_limit`,
// then relays. Ends quietly on any failure (the application sees a reset).
asio::awaitable<std::monostate> relay_tcp_direct(netstack::BridgedTcpStream stream, asio::ip::tcp::endpoint destination,
                                                 std::uint32_t physical_interface,
                                                 std::chrono::steady_clock::duration connect_limit);

// Relays between `stream` and a connected kernel socket through two copy buffers of
// `buffer_size` bytes, until both directions have ended.
asio::awaitable<void> relay_tcp_socket(netstack::BridgedTcpStream& stream, asio::ip::tcp::socket& socket,
                                       std::size_t buffer_size = TCP_RELAY_BUFFER);

// Opens a logical stream to `destination` and relays. Ends quietly on any failure.
asio::awaitable<std::monostate> relay_tcp_vpn(netstack::BridgedTcpStream stream, netstack::SocketAddress destination,
                                              std::shared_ptr<session::ClientSession> session);

// Starts the relay of an accepted connection.
using TcpRelayStarter = std::function<asio::awaitable<std::monostate>(netstack::AcceptedTcp)>;

// Relays every accepted IPv4 connection, up to 128 at once, each through the relay `start` gives
// it on a strand of `relay_executor`, until the acceptor ends ("TCP extraction stopped") or a relay
// fails unexpectedly ("TCP worker panicked", seen as it happens). Connections beyond the 128 and
// IPv6 ones are reset.
asio::awaitable<std::string> run_tcp_flows(netstack::TcpAcceptor acceptor, asio::any_io_executor relay_executor,
                                           TcpRelayStarter start);

// run_tcp_flows with each connection routed through the tunnel or directly, its relay on the
// context's relay executor (beside the session).
asio::awaitable<std::string> run_tcp_worker(netstack::TcpAcceptor acceptor, std::shared_ptr<const FlowContext> context);

}  // namespace zav::packet
