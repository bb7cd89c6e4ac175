#pragma once
// The web tunnel transport: a protected TCP connection to an HTTPS front, an outer TLS 1.3
// connection that looks like a browser's, an HTTP/1.1 upgrade, and inside the upgraded stream the
// same TLS connection, handshake and session as the direct transport.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "config/native_config.h"
#include "platform/socket_protection.h"
#include "session/auth.h"
#include "session/client_error.h"
#include "session/session.h"
#include "session/transport_settings.h"

namespace zav::transport {

namespace asio = boost::asio;

inline constexpr std::uint16_t HTTPS_PORT = 443;

struct HttpsTunnelAttempt {
  config::WebTunnelConfig web_tunnel;
  std::optional<asio::ip::address_v4> alternate_endpoint;
  asio::ip::address server_address;
  std::string server_name;  // a DNS name: the selection refuses an IP literal first
  std::shared_ptr<asio::ssl::context> outer_tls;
  std::shared_ptr<asio::ssl::context> inner_tls;
  const session::Credentials& credentials;
  session::AuthV2Context request;  // create mode, transport claim TLS
  session::TransportSettings settings;
  platform::SocketProtector protector;
};

// Where the TCP connection goes: the alternate HTTPS endpoint if there is one, else the web
// tunnel's address if configured, else the server's; the web tunnel's port or 443.
asio::ip::tcp::endpoint https_tunnel_destination(const config::WebTunnelConfig& web_tunnel,
                                                 const std::optional<asio::ip::address_v4>& alternate_endpoint,
                                                 const asio::ip::address& server_address);

// Time-outs: "TCP connect", "HTTPS tunnel TLS", "HTTPS tunnel upgrade", "carried inner TLS", then
// those of the handshake. Every failure drops what the attempt made before returning.
asio::awaitable<Result<std::shared_ptr<session::ClientSession>, session::ClientError>> connect_https_tunnel(
    asio::any_io_executor executor, HttpsTunnelAttempt attempt);

}  // namespace zav::transport
