#pragma once
// The direct transport: one protected TCP connection to the server, TLS 1.3 on it, the client
// handshake, and a session over the TLS stream.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/socket_protection.h"
#include "session/auth.h"
#include "session/client_error.h"
#include "session/session.h"
#include "session/tls_stream.h"
#include "session/transport_settings.h"

namespace zav::transport {

namespace asio = boost::asio;

struct TlsAttempt {
  asio::ip::tcp::endpoint server;
  std::string server_name;
  std::shared_ptr<asio::ssl::context> tls;
  const session::Credentials& credentials;
  session::AuthV2Context request;  // create mode, transport claim TLS
  session::TransportSettings settings;
  platform::SocketProtector protector;
};

// On an established TLS stream: the check of what was negotiated (TLS 1.3, ALPN "zav/0.1"), the
// client handshake with the connection's exporter and transport claim TLS, then the session.
asio::awaitable<Result<std::shared_ptr<session::ClientSession>, session::ClientError>> session_over_tls(
    asio::any_io_executor executor, session::TlsStream stream, const session::Credentials& credentials,
    session::AuthV2Context request, session::TransportSettings settings);

// Every failure drops what the attempt made (socket, TLS state) before returning.
asio::awaitable<Result<std::shared_ptr<session::ClientSession>, session::ClientError>> connect_tls(
    asio::any_io_executor executor, TlsAttempt attempt);

}  // namespace zav::transport
