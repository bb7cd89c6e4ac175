#pragma once
// The protected TCP connect every TCP-based transport starts with.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

#include "common/result.h"
#include "platform/socket_protection.h"
#include "session/client_error.h"

namespace zav::transport {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds KEEPALIVE_IDLE{30};
// Unsent bytes the system holds for the connection to the server. Without a limit the kernel's
// send buffer grew to megabytes under a bulk upload, and a second flow's request waited 7 ms
// behind it (0.7 ms with this limit, 1-3 ms with twice as much); the frame queue in front of it
// is what orders the streams' frames.
inline constexpr std::size_t UNSENT_LIMIT = 64 * 1024;

// A TCP socket of the server's family, pinned by `protector`, with keepalive (30 s idle), at most
// `UNSENT_LIMIT` unsent bytes in the system and TCP_NODELAY, connected within `timeout`. Errors: Connect (socket or connect failure),
// SocketProtection, Timeout "TCP connect". On every failure the socket is closed. The socket is
// bound to `executor` (a strand when a TLS stream and a session will share it).
asio::awaitable<Result<asio::ip::tcp::socket, session::ClientError>> connect_tcp(
    asio::any_io_executor executor, asio::ip::tcp::endpoint server, const platform::SocketProtector& protector,
    std::chrono::steady_clock::duration timeout);

}  // namespace zav::transport
