#include "session/client_error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <functional>

namespace zav::session {
namespace {

using protocol::FrameError;
using protocol::FrameIoOperation;
using protocol::FrameType;
using protocol::PublicErrorCode;

const ErrorSource io_cause("connection reset by peer");

struct MessageCase {
  ClientErrorKind kind;
  std::function<ClientError()> make;
  const char* message;
  const char* cause;  // nullptr: no cause
};

// Every kind in declaration order, so the table also pins the order of the enumeration.
const MessageCase message_cases[] = {
    {ClientErrorKind::InvalidConfiguration, [] { return ClientError::invalid_configuration("x"); },
     "invalid transport configuration: x", nullptr},
    {ClientErrorKind::InvalidCredentials, [] { return ClientError::invalid_credentials("y"); },
     "invalid client credentials: y", nullptr},
    {ClientErrorKind::SocketProtection, [] { return ClientError::socket_protection(io_cause); },
     "socket protection failed", "connection reset by peer"},
    {ClientErrorKind::Connect, [] { return ClientError::connect(io_cause); }, "TCP connect failed",
     "connection reset by peer"},
    {ClientErrorKind::TlsHandshake, [] { return ClientError::tls_handshake(io_cause); }, "TLS handshake failed",
     "connection reset by peer"},
    {ClientErrorKind::TlsConfiguration, [] { return ClientError::tls_configuration(ErrorSource("bad cert")); },
     "TLS configuration failed", "bad cert"},
    {ClientErrorKind::Tls13Required, [] { return ClientError::tls13_required(); }, "TLS 1.3 was not negotiated",
     nullptr},
    {ClientErrorKind::AlpnRequired, [] { return ClientError::alpn_required(); }, "ZAV ALPN was not negotiated",
     nullptr},
    {ClientErrorKind::Timeout, [] { return ClientError::timeout("TCP connect"); },
     "operation timed out during TCP connect", nullptr},
    {ClientErrorKind::RandomGeneration, [] { return ClientError::random_generation(); },
     "cryptographic random generation failed", nullptr},
    {ClientErrorKind::TlsExporter, [] { return ClientError::tls_exporter(ErrorSource("export")); },
     "TLS exporter failed", "export"},
    {ClientErrorKind::QuicConfiguration, [] { return ClientError::quic_configuration(ErrorSource("q")); },
     "QUIC configuration failed", "q"},
    {ClientErrorKind::QuicEndpoint, [] { return ClientError::quic_endpoint(io_cause); }, "QUIC endpoint failed",
     "connection reset by peer"},
    {ClientErrorKind::QuicConnect, [] { return ClientError::quic_connect(ErrorSource("c")); },
     "QUIC connection setup failed", "c"},
    {ClientErrorKind::QuicConnection, [] { return ClientError::quic_connection(ErrorSource("lost")); },
     "QUIC connection failed", "lost"},
    {ClientErrorKind::QuicRetry, [] { return ClientError::quic_retry(ErrorSource("r")); },
     "QUIC address validation retry failed", "r"},
    {ClientErrorKind::QuicExporter, [] { return ClientError::quic_exporter(); }, "QUIC TLS exporter failed",
     nullptr},
    {ClientErrorKind::AuthenticationFailed, [] { return ClientError::authentication_failed(); },
     "authentication failed", nullptr},
    {ClientErrorKind::TransportClaimMismatch, [] { return ClientError::transport_claim_mismatch(); },
     "authenticated path transport claim does not match the listener transport", nullptr},
    {ClientErrorKind::SessionIdMismatch, [] { return ClientError::session_id_mismatch(); },
     "server session ID does not match the authenticated attach request", nullptr},
    {ClientErrorKind::SessionGroupUnavailable, [] { return ClientError::session_group_unavailable(); },
     "authenticated session group is no longer available", nullptr},
    {ClientErrorKind::InvalidHandshake, [] { return ClientError::invalid_handshake("bad hello"); },
     "invalid handshake message: bad hello", nullptr},
    {ClientErrorKind::UnexpectedHandshakeFrame, [] { return ClientError::unexpected_handshake_frame(FrameType::Ping); },
     "unexpected handshake frame: Ping", nullptr},
    {ClientErrorKind::PeerError, [] { return ClientError::peer_error(PublicErrorCode::TargetDenied); },
     "peer returned public error: TargetDenied", nullptr},
    {ClientErrorKind::SessionClosed, [] { return ClientError::session_closed(); }, "session is closed", nullptr},
    {ClientErrorKind::QueueClosed, [] { return ClientError::queue_closed(); }, "bounded queue is unavailable",
     nullptr},
    {ClientErrorKind::LimitExceeded, [] { return ClientError::limit_exceeded("too many streams"); },
     "session limit exceeded: too many streams", nullptr},
    {ClientErrorKind::StreamReset, [] { return ClientError::stream_reset(PublicErrorCode::ConnectFailed); },
     "stream was reset: ConnectFailed", nullptr},
    {ClientErrorKind::UdpDeliveryUnknown, [] { return ClientError::udp_delivery_unknown(); },
     "one UDP datagram has unknown delivery after a partial QUIC fragment send", nullptr},
    {ClientErrorKind::UdpAdmissionUnavailable, [] { return ClientError::udp_admission_unavailable(); },
     "UDP datagram admission failed before any QUIC fragment was queued", nullptr},
    {ClientErrorKind::TaskJoin, [] { return ClientError::task_join(ErrorSource("task panicked")); },
     "transport task failed", "task panicked"},
    {ClientErrorKind::StreamIo, [] { return ClientError::stream_io("RTT PING flush", io_cause); },
     "stream I/O failed during RTT PING flush", "connection reset by peer"},
    {ClientErrorKind::Protocol,
     [] { return ClientError::protocol(FrameError::PayloadTooLarge{0x10, 4097, 4096}); },
     "ZAV frame 0x10 payload length 4097 exceeds limit 4096", nullptr},
    {ClientErrorKind::Target, [] { return ClientError::target(protocol::TargetAddressError::ZeroPort{}); },
     "target port must be non-zero", nullptr},
};

TEST(ClientError, EveryKindHasItsMessageAndCause) {
  ASSERT_EQ(std::size(message_cases), 34u);
  for (std::size_t i = 0; i < std::size(message_cases); ++i) {
    const auto& c = message_cases[i];
    SCOPED_TRACE(client_error_kind_name(c.kind));
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
    const ClientError error = c.make();
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.message);
    if (c.cause == nullptr) {
      EXPECT_FALSE(error.cause());
      EXPECT_EQ(error.full_message(), c.message);
    } else {
      ASSERT_TRUE(error.cause());
      EXPECT_EQ(error.cause()->chain(), c.cause);
      EXPECT_EQ(error.full_message(), std::string(c.message) + ": " + c.cause);
    }
  }
}

TEST(ClientError, ProtocolTakesTheFrameIoErrorAsItsCause) {
  const auto io = boost::asio::error::make_error_code(boost::asio::error::connection_reset);
  const auto error = ClientError::protocol(FrameError::Io{FrameIoOperation::HeaderRead, io});
  ASSERT_NE(error.frame_error(), nullptr);
  EXPECT_EQ(error.frame_error()->kind(), FrameError::Kind::Io);
  EXPECT_EQ(error.message(), error.frame_error()->message());
  ASSERT_TRUE(error.cause());
  EXPECT_EQ(error.cause()->message(), io.message());
  EXPECT_EQ(error.full_message(), error.frame_error()->message() + ": " + io.message());
}

TEST(ClientError, CarriedValuesAreExposed) {
  EXPECT_EQ(ClientError::timeout("frame read").text(), "frame read");
  EXPECT_EQ(ClientError::stream_io("PONG flush", io_cause).text(), "PONG flush");
  EXPECT_EQ(ClientError::invalid_handshake("m").text(), "m");
  EXPECT_EQ(ClientError::session_closed().text(), "");
  EXPECT_EQ(ClientError::unexpected_handshake_frame(FrameType::Pong).frame_type(), FrameType::Pong);
  EXPECT_EQ(ClientError::peer_error(PublicErrorCode::Timeout).public_code(), PublicErrorCode::Timeout);
  EXPECT_EQ(ClientError::stream_reset(PublicErrorCode::Internal).public_code(), PublicErrorCode::Internal);
  EXPECT_FALSE(ClientError::authentication_failed().public_code());
  EXPECT_EQ(ClientError::target(protocol::TargetAddressError::EmptyDomain{}).target_error()->kind(),
            protocol::TargetAddressError::Kind::EmptyDomain);
}

TEST(ClientError, NestedCausesAreJoinedWithColons) {
  const ErrorSource tls("certificate verify failed", ErrorSource("unable to get local issuer certificate"));
  const auto error = ClientError::tls_handshake(tls);
  EXPECT_EQ(error.message(), "TLS handshake failed");
  EXPECT_EQ(error.full_message(),
            "TLS handshake failed: certificate verify failed: unable to get local issuer certificate");
}

}  // namespace
}  // namespace zav::session
