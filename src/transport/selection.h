#pragma once
// The transport selection: each call tries the transports in their fixed order and returns the
// first authenticated session, printing the ATTEMPT_ and TRANSPORT_ tokens as it goes. Dropping
// the call closes every socket of the attempt in progress. The selection, and the TLS and HTTPS
// attempts, run on the caller's executor; their sockets and the session on strands of `executor`,
// and the QUIC attempt wholly on its connection's strand there.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <memory>
#include <optional>

#include "common/result.h"
#include "config/native_config.h"
#include "platform/socket_protection.h"
#include "session/auth.h"
#include "session/client_error.h"
#include "session/session.h"

namespace zav::transport {

namespace asio = boost::asio;

enum class TransportKind { Tls, Https, Quic };

struct EstablishedPath {
  std::shared_ptr<session::ClientSession> session;
  TransportKind kind;
};

struct SelectionInputs {
  const config::NativeConfig& config;
  const session::Credentials& credentials;
  platform::SocketProtector protector;
  std::optional<asio::ip::address_v4> alternate_https_endpoint;
  // "--probe-https": no direct TLS connection is made.
  bool skip_direct_tls = false;
};

// A create-mode session-group request with fresh random group and path IDs; a failure of the
// random source is InvalidConfiguration "random source failed".
Result<session::AuthV2Context, session::ClientError> fresh_session_group_request(std::uint8_t transport_claim);

asio::awaitable<Result<EstablishedPath, session::ClientError>> select_transport(asio::any_io_executor executor,
                                                                                SelectionInputs inputs);

}  // namespace zav::transport
