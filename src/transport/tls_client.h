#pragma once
// The TLS 1.3 client of the TLS-based transports: the configuration (only the configured trust
// anchors, ALPN "zav/0.1"), the handshake with host-name verification, and the check of what was
// negotiated.
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/result.h"
#include "session/client_error.h"
#include "session/tls_stream.h"

namespace zav::transport {

namespace asio = boost::asio;

inline constexpr std::string_view ZAV_ALPN = "zav/0.1";
inline constexpr std::string_view HTTP11_ALPN = "http/1.1";

// A fresh client configuration for one attempt: TLS 1.3 only, exactly these DER trust anchors (no
// system store), the default verifier, ALPN `alpn`. Errors: InvalidConfiguration "TLS root
// certificate store must not be empty", TlsConfiguration with OpenSSL's reason.
Result<std::shared_ptr<asio::ssl::context>, session::ClientError> build_tls_client_config(
    const std::vector<std::vector<std::uint8_t>>& trust_anchors, std::string_view alpn = ZAV_ALPN);

// A fresh configuration for the outer connection of the web tunnel: TLS 1.3 only, ALPN "http/1.1",
// a browser-like offer, and no chain or name check (the carried connection authenticates the
// server). Error: TlsConfiguration with OpenSSL's reason.
Result<std::shared_ptr<asio::ssl::context>, session::ClientError> build_web_tunnel_outer_config();

// Prepares `connection` for a handshake with `server_name` (a DNS name or an IP literal): SNI for a
// DNS name, and certificate verification against that name or address. Failure: TlsHandshake.
Result<void, session::ClientError> prepare_server_name(SSL* connection, const std::string& server_name);

// Tls13Required when the version is below TLS 1.3, AlpnRequired unless exactly `alpn` was selected.
Result<void, session::ClientError> check_tls_session(const SSL* connection, std::string_view alpn = ZAV_ALPN);

// The client handshake within `timeout`: Timeout "TLS handshake", or TlsHandshake carrying the
// I/O error that wraps the TLS error. The stream is borrowed until it returns.
asio::awaitable<Result<void, session::ClientError>> tls_handshake(session::TlsStream& stream,
                                                                  const std::string& server_name,
                                                                  std::chrono::steady_clock::duration timeout,
                                                                  std::string timeout_label = "TLS handshake");

}  // namespace zav::transport
