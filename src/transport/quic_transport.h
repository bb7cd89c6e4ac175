#pragma once
// The QUIC transport: a protected UDP socket to the server, a QUIC connection with TLS 1.3 inside,
// the client handshake on one bidirectional stream the client opens, and the session over that
// stream. The path the session runs on closes the connection, then the endpoint, exactly once,
// with application error code 0 and "ZAV path shutdown".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/socket_protection.h"
#include "session/auth.h"
#include "session/client_error.h"
#include "session/session.h"
#include "session/transport_settings.h"
#include "transport/quic_connection.h"

namespace zav::transport {

namespace asio = boost::asio;

inline constexpr std::string_view QUIC_PATH_SHUTDOWN_REASON = "ZAV path shutdown";
// What the path waits at most at teardown for written stream data to be acknowledged.
inline constexpr std::chrono::seconds QUIC_SHUTDOWN_GRACE{2};

// The client's TLS credentials for QUIC: exactly the configured trust anchors (none:
// InvalidConfiguration "QUIC root certificate store must not be empty"; refused by the TLS
// library: QuicConfiguration).
Result<std::shared_ptr<QuicCredentials>, session::ClientError> build_quic_client_config(
    const std::vector<std::vector<std::uint8_t>>& trust_anchors);

struct QuicAttempt {
  asio::ip::udp::endpoint server;
  std::string server_name;
  std::shared_ptr<QuicCredentials> tls;
  const session::Credentials& credentials;
  session::AuthV2Context request;  // create mode, transport claim QUIC
  session::TransportSettings settings;
  platform::SocketProtector protector;
  session::Capabilities offered = session::CAP_SESSION_GROUP_V1;
  // The QUIC-native data plane's options when the server selects it; by default derived from
  // `settings`.
  std::optional<session::QuicNativeConfig> native;
};

// The ALPN rule after the handshake: "zav/0.1" or "zav-vpn/0.1", else AlpnRequired.
Result<void, session::ClientError> check_quic_alpn(std::string_view negotiated);

// Every failure closes what the attempt made (connection, socket) before returning.
asio::awaitable<Result<std::shared_ptr<session::ClientSession>, session::ClientError>> connect_quic(
    asio::any_io_executor executor, QuicAttempt attempt);

}  // namespace zav::transport
