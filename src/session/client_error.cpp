#include "session/client_error.h"

#include <array>

namespace zav::session {
namespace {

// Indexed by ClientErrorKind; its size is deduced, so a missing or extra name fails the check below.
constexpr auto kind_names = std::to_array<std::string_view>({
    "InvalidConfiguration", "InvalidCredentials", "SocketProtection", "Connect", "TlsHandshake",
    "TlsConfiguration", "Tls13Required", "AlpnRequired", "Timeout", "RandomGeneration", "TlsExporter",
    "QuicConfiguration", "QuicEndpoint", "QuicConnect", "QuicConnection", "QuicRetry", "QuicExporter",
    "AuthenticationFailed", "TransportClaimMismatch", "SessionIdMismatch", "SessionGroupUnavailable",
    "InvalidHandshake", "UnexpectedHandshakeFrame", "PeerError", "SessionClosed", "QueueClosed",
    "LimitExceeded", "StreamReset", "UdpDeliveryUnknown", "UdpAdmissionUnavailable", "TaskJoin",
    "StreamIo", "Protocol", "Target",
});
static_assert(kind_names.size() == CLIENT_ERROR_KIND_COUNT, "one name per ClientErrorKind");

std::string with(std::string_view prefix, std::string_view value) {
  std::string out;
  out.reserve(prefix.size() + value.size());
  out += prefix;
  out += value;
  return out;
}

}  // namespace

std::string_view client_error_kind_name(ClientErrorKind kind) {
  return kind_names.at(static_cast<std::size_t>(kind));
}

ClientError ClientError::invalid_configuration(std::string text) {
  return ClientError(ClientErrorKind::InvalidConfiguration, std::move(text));
}
ClientError ClientError::invalid_credentials(std::string text) {
  return ClientError(ClientErrorKind::InvalidCredentials, std::move(text));
}
ClientError ClientError::invalid_handshake(std::string text) {
  return ClientError(ClientErrorKind::InvalidHandshake, std::move(text));
}
ClientError ClientError::limit_exceeded(std::string text) {
  return ClientError(ClientErrorKind::LimitExceeded, std::move(text));
}
ClientError ClientError::socket_protection(ErrorSource io) {
  return ClientError(ClientErrorKind::SocketProtection, {}, std::move(io));
}
ClientError ClientError::connect(ErrorSource io) { return ClientError(ClientErrorKind::Connect, {}, std::move(io)); }
ClientError ClientError::tls_handshake(ErrorSource io) {
  return ClientError(ClientErrorKind::TlsHandshake, {}, std::move(io));
}
ClientError ClientError::tls_configuration(ErrorSource tls) {
  return ClientError(ClientErrorKind::TlsConfiguration, {}, std::move(tls));
}
ClientError ClientError::tls_exporter(ErrorSource tls) {
  return ClientError(ClientErrorKind::TlsExporter, {}, std::move(tls));
}
ClientError ClientError::quic_configuration(ErrorSource error) {
  return ClientError(ClientErrorKind::QuicConfiguration, {}, std::move(error));
}
ClientError ClientError::quic_endpoint(ErrorSource io) {
  return ClientError(ClientErrorKind::QuicEndpoint, {}, std::move(io));
}
ClientError ClientError::quic_connect(ErrorSource error) {
  return ClientError(ClientErrorKind::QuicConnect, {}, std::move(error));
}
ClientError ClientError::quic_connection(ErrorSource error) {
  return ClientError(ClientErrorKind::QuicConnection, {}, std::move(error));
}
ClientError ClientError::quic_retry(ErrorSource error) {
  return ClientError(ClientErrorKind::QuicRetry, {}, std::move(error));
}
ClientError ClientError::task_join(ErrorSource failure) {
  return ClientError(ClientErrorKind::TaskJoin, {}, std::move(failure));
}
ClientError ClientError::timeout(std::string label) { return ClientError(ClientErrorKind::Timeout, std::move(label)); }
ClientError ClientError::stream_io(std::string label, ErrorSource io) {
  return ClientError(ClientErrorKind::StreamIo, std::move(label), std::move(io));
}
ClientError ClientError::unexpected_handshake_frame(protocol::FrameType type) {
  return ClientError(ClientErrorKind::UnexpectedHandshakeFrame, type);
}
ClientError ClientError::peer_error(protocol::PublicErrorCode code) {
  return ClientError(ClientErrorKind::PeerError, code);
}
ClientError ClientError::stream_reset(protocol::PublicErrorCode code) {
  return ClientError(ClientErrorKind::StreamReset, code);
}
ClientError ClientError::protocol(protocol::FrameError error) {
  std::optional<ErrorSource> cause;
  if (auto source = error.source()) cause = ErrorSource::from_error_code(*source);
  return ClientError(ClientErrorKind::Protocol, std::move(error), std::move(cause));
}
ClientError ClientError::target(protocol::TargetAddressError error) {
  return ClientError(ClientErrorKind::Target, std::move(error));
}

std::string_view ClientError::text() const {
  if (const auto* text = std::get_if<std::string>(&value_)) return *text;
  return {};
}

std::optional<protocol::FrameType> ClientError::frame_type() const {
  if (const auto* type = std::get_if<protocol::FrameType>(&value_)) return *type;
  return std::nullopt;
}

std::optional<protocol::PublicErrorCode> ClientError::public_code() const {
  if (const auto* code = std::get_if<protocol::PublicErrorCode>(&value_)) return *code;
  return std::nullopt;
}

std::string ClientError::message() const {
  switch (kind_) {
    case ClientErrorKind::InvalidConfiguration: return with("invalid transport configuration: ", text());
    case ClientErrorKind::InvalidCredentials: return with("invalid client credentials: ", text());
    case ClientErrorKind::SocketProtection: return "socket protection failed";
    case ClientErrorKind::Connect: return "TCP connect failed";
    case ClientErrorKind::TlsHandshake: return "TLS handshake failed";
    case ClientErrorKind::TlsConfiguration: return "TLS configuration failed";
    case ClientErrorKind::Tls13Required: return "TLS 1.3 was not negotiated";
    case ClientErrorKind::AlpnRequired: return "ZAV ALPN was not negotiated";
    case ClientErrorKind::Timeout: return with("operation timed out during ", text());
    case ClientErrorKind::RandomGeneration: return "cryptographic random generation failed";
    case ClientErrorKind::TlsExporter: return "TLS exporter failed";
    case ClientErrorKind::QuicConfiguration: return "QUIC configuration failed";
    case ClientErrorKind::QuicEndpoint: return "QUIC endpoint failed";
    case ClientErrorKind::QuicConnect: return "QUIC connection setup failed";
    case ClientErrorKind::QuicConnection: return "QUIC connection failed";
    case ClientErrorKind::QuicRetry: return "QUIC address validation retry failed";
    case ClientErrorKind::QuicExporter: return "QUIC TLS exporter failed";
    case ClientErrorKind::AuthenticationFailed: return "authentication failed";
    case ClientErrorKind::TransportClaimMismatch:
      return "authenticated path transport claim does not match the listener transport";
    case ClientErrorKind::SessionIdMismatch:
      return "server session ID does not match the authenticated attach request";
    case ClientErrorKind::SessionGroupUnavailable: return "authenticated session group is no longer available";
    case ClientErrorKind::InvalidHandshake: return with("invalid handshake message: ", text());
    case ClientErrorKind::UnexpectedHandshakeFrame:
      return with("unexpected handshake frame: ", protocol::frame_type_name(*frame_type()));
    case ClientErrorKind::PeerError:
      return with("peer returned public error: ", protocol::public_error_code_name(*public_code()));
    case ClientErrorKind::SessionClosed: return "session is closed";
    case ClientErrorKind::QueueClosed: return "bounded queue is unavailable";
    case ClientErrorKind::LimitExceeded: return with("session limit exceeded: ", text());
    case ClientErrorKind::StreamReset:
      return with("stream was reset: ", protocol::public_error_code_name(*public_code()));
    case ClientErrorKind::UdpDeliveryUnknown:
      return "one UDP datagram has unknown delivery after a partial QUIC fragment send";
    case ClientErrorKind::UdpAdmissionUnavailable:
      return "UDP datagram admission failed before any QUIC fragment was queued";
    case ClientErrorKind::TaskJoin: return "transport task failed";
    case ClientErrorKind::StreamIo: return with("stream I/O failed during ", text());
    case ClientErrorKind::Protocol: return frame_error()->message();
    case ClientErrorKind::Target: return target_error()->message();
  }
  return {};
}

std::string ClientError::full_message() const { return join_with_cause(message(), cause_); }

std::ostream& operator<<(std::ostream& out, const ClientError& error) { return out << error.full_message(); }

}  // namespace zav::session
