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
// A relay hands bytes on in blocks (protocol::PayloadBuffer, 16 KiB: the session's stream
// blocks), moved between the bridged stream and the logical stream or written to and read from a
// socket straight, never copied through a buffer of its own. It moves up to this many blocks at
// once: a full window of the stack's receive ring. With 8 KiB at a time a relay woken at once for
// each arriving segment sent one small STREAM_DATA frame per TLS write, which cost the reference
// server more than the upload it carried.
inline constexpr std::size_t TCP_RELAY_BLOCKS = 4;

// Connects to `destination` from a socket pinned to `physical_interface`, within `connect_limit`,
// then relays. Ends quietly on any failure (the application sees a reset).
asio::awaitable<std::monostate> relay_tcp_direct(netstack::BridgedTcpStream stream, asio::ip::tcp::endpoint destination,
                                                 std::uint32_t physical_interface,
                                                 std::chrono::steady_clock::duration connect_limit);

// Relays between `stream` and a connected kernel socket, until both directions have ended. A read
// from the socket fills blocks for up to `read_size` bytes (after a short read, one block: a
// quiet connection holds 16 KiB).
asio::awaitable<void> relay_tcp_socket(netstack::BridgedTcpStream& stream, asio::ip::tcp::socket& socket,
                                       std::size_t read_size = TCP_RELAY_BLOCKS * protocol::PayloadBuffer::POOLED_LEN);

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
