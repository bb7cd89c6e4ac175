#pragma once
// ClientError: every failure of the transport and session layer, as one of a closed set of kinds
// with a fixed message. A kind that carries a lower-level error does not repeat it in its message;
// that error is its cause, printed after the message by full_message().
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "protocol/control.h"
#include "protocol/frame.h"
#include "protocol/target_address.h"

namespace zav::session {

enum class ClientErrorKind : std::uint8_t {
  InvalidConfiguration,
  InvalidCredentials,
  SocketProtection,
  Connect,
  TlsHandshake,
  TlsConfiguration,
  Tls13Required,
  AlpnRequired,
  Timeout,
  RandomGeneration,
  TlsExporter,
  QuicConfiguration,
  QuicEndpoint,
  QuicConnect,
  QuicConnection,
  QuicRetry,
  QuicExporter,
  AuthenticationFailed,
  TransportClaimMismatch,
  SessionIdMismatch,
  SessionGroupUnavailable,
  InvalidHandshake,
  UnexpectedHandshakeFrame,
  PeerError,
  SessionClosed,
  QueueClosed,
  LimitExceeded,
  StreamReset,
  UdpDeliveryUnknown,
  UdpAdmissionUnavailable,
  TaskJoin,
  StreamIo,
  Protocol,
  Target,  // stays last: CLIENT_ERROR_KIND_COUNT counts up to it
};

inline constexpr std::size_t CLIENT_ERROR_KIND_COUNT = static_cast<std::size_t>(ClientErrorKind::Target) + 1;

// The kind's variant name, e.g. "SessionClosed".
std::string_view client_error_kind_name(ClientErrorKind kind);

class ClientError {
 public:
  // Kinds with a text fixed where the error arises.
  static ClientError invalid_configuration(std::string text);
  static ClientError invalid_credentials(std::string text);
  static ClientError invalid_handshake(std::string text);
  static ClientError limit_exceeded(std::string text);

  // Kinds whose cause is a lower-level error (I/O, TLS, QUIC or task failure).
  static ClientError socket_protection(ErrorSource io);
  static ClientError connect(ErrorSource io);
  static ClientError tls_handshake(ErrorSource io);
  static ClientError tls_configuration(ErrorSource tls);
  static ClientError tls_exporter(ErrorSource tls);
  static ClientError quic_configuration(ErrorSource error);
  static ClientError quic_endpoint(ErrorSource io);
  static ClientError quic_connect(ErrorSource error);
  static ClientError quic_connection(ErrorSource error);
  static ClientError quic_retry(ErrorSource error);
  static ClientError task_join(ErrorSource failure);

  // Kinds without a carried value.
  static ClientError tls13_required() { return ClientError(ClientErrorKind::Tls13Required); }
  static ClientError alpn_required() { return ClientError(ClientErrorKind::AlpnRequired); }
  static ClientError random_generation() { return ClientError(ClientErrorKind::RandomGeneration); }
  static ClientError quic_exporter() { return ClientError(ClientErrorKind::QuicExporter); }
  static ClientError authentication_failed() { return ClientError(ClientErrorKind::AuthenticationFailed); }
  static ClientError transport_claim_mismatch() { return ClientError(ClientErrorKind::TransportClaimMismatch); }
  static ClientError session_id_mismatch() { return ClientError(ClientErrorKind::SessionIdMismatch); }
  static ClientError session_group_unavailable() { return ClientError(ClientErrorKind::SessionGroupUnavailable); }
  static ClientError session_closed() { return ClientError(ClientErrorKind::SessionClosed); }
  static ClientError queue_closed() { return ClientError(ClientErrorKind::QueueClosed); }
  static ClientError udp_delivery_unknown() { return ClientError(ClientErrorKind::UdpDeliveryUnknown); }
  static ClientError udp_admission_unavailable() { return ClientError(ClientErrorKind::UdpAdmissionUnavailable); }

  // Timeout names the operation that ran out of time ("TCP connect", "frame read").
  static ClientError timeout(std::string label);
  // StreamIo names the operation and carries its I/O error as the cause.
  static ClientError stream_io(std::string label, ErrorSource io);
  static ClientError unexpected_handshake_frame(protocol::FrameType type);
  static ClientError peer_error(protocol::PublicErrorCode code);
  static ClientError stream_reset(protocol::PublicErrorCode code);
  // The frame error's I/O or allocation error, if it has one, becomes the cause.
  static ClientError protocol(protocol::FrameError error);
  static ClientError target(protocol::TargetAddressError error);

  ClientErrorKind kind() const { return kind_; }
  // The fixed message of the kind with its carried value, without the cause.
  std::string message() const;
  const std::optional<ErrorSource>& cause() const { return cause_; }
  // The message followed by every cause, joined with ": ".
  std::string full_message() const;

  // The carried text of InvalidConfiguration, InvalidCredentials, InvalidHandshake and
  // LimitExceeded, or the operation label of Timeout and StreamIo; empty for other kinds.
  std::string_view text() const;
  std::optional<protocol::FrameType> frame_type() const;
  std::optional<protocol::PublicErrorCode> public_code() const;
  const protocol::FrameError* frame_error() const { return std::get_if<protocol::FrameError>(&value_); }
  const protocol::TargetAddressError* target_error() const {
    return std::get_if<protocol::TargetAddressError>(&value_);
  }

 private:
  using Value = std::variant<std::monostate, std::string, protocol::FrameType, protocol::PublicErrorCode,
                             protocol::FrameError, protocol::TargetAddressError>;

  explicit ClientError(ClientErrorKind kind, Value value = {}, std::optional<ErrorSource> cause = std::nullopt)
      : kind_(kind), value_(std::move(value)), cause_(std::move(cause)) {}

  ClientErrorKind kind_;
  Value value_;
  std::optional<ErrorSource> cause_;
};

// Prints full_message(); for logs and test diagnostics.
std::ostream& operator<<(std::ostream& out, const ClientError& error);

}  // namespace zav::session
