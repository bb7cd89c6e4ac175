#pragma once
// The protected TCP connect every TCP-based transport starts with.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "common/result.h"
#include "platform/socket_protection.h"
#include "session/client_error.h"

namespace zav::transport {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds KEEPALIVE_IDLE{30};

// A TCP socket of the server's family, pinned by `protector`, with keepalive (30 s idle) and
// TCP_NODELAY, connected within `timeout`. Errors: Connect (socket or connect failure),
// SocketProtection, Timeout "TCP connect". On every failure the socket is closed. The socket is
// bound to `executor` (a strand when a TLS stream and a session will share it).
asio::awaitable<Result<asio::ip::tcp::socket, session::ClientError>> connect_tcp(
    asio::any_io_executor executor, asio::ip::tcp::endpoint server, const platform::SocketProtector& protector,
    std::chrono::steady_clock::duration timeout);

}  // namespace zav::transport
