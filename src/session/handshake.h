#pragma once
// The client handshake over an authenticated transport's byte stream: CLIENT_HELLO, SERVER_HELLO,
// AUTH, SESSION_CREATED (the steps are in auth.h). Works on any Asio async stream (a TLS stream, a
// carried inner TLS stream, a QUIC stream, an in-memory pipe), which it borrows until it returns;
// the exporter is that connection's keying-material exporter. The stream's operations must honour
// per-operation cancellation, which is how the time-out stops them. Nothing is retried: on failure
// the owner drops the connection. Errors never escape as exceptions.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "common/async.h"
#include "common/result.h"
#include "protocol/frame_io_async.h"
#include "session/auth.h"

namespace zav::session {

// A stream that buffers what it is given (a QUIC stream may) offers async_flush, completing with
// an error code once the bytes are on their way. Streams without it write through.
template <typename Stream>
concept FlushableStream = requires(Stream& stream) {
  stream.async_flush(asio::as_tuple(asio::use_awaitable));
};

namespace detail {

// Writes one handshake frame and flushes it; a flush failure is StreamIo with `flush_label`.
template <typename Stream>
asio::awaitable<Result<void, ClientError>> send_frame(Stream& stream, const protocol::Frame& frame,
                                                      std::string_view flush_label) {
  if (auto sent = co_await protocol::async_write_frame(stream, frame); !sent) {
    co_return unexpected(ClientError::protocol(std::move(sent.error())));
  }
  if constexpr (FlushableStream<Stream>) {
    auto [ec] = co_await stream.async_flush(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return unexpected(ClientError::stream_io(std::string(flush_label), ErrorSource::from_error_code(ec)));
  }
  co_return Result<void, ClientError>{};
}

template <typename Stream>
asio::awaitable<Result<HandshakeOutcome, ClientError>> run_handshake(Stream& stream,
                                                                    const KeyingMaterialExporter& exporter,
                                                                    const Credentials& credentials,
                                                                    Capabilities offered,
                                                                    const AuthV2Context* request) {
  auto client_hello = make_client_hello(offered);
  if (!client_hello) co_return unexpected(std::move(client_hello.error()));
  auto hello_frame = protocol::Frame::make_with_copy(protocol::FrameType::ClientHello, 0, 0, 0, *client_hello);
  if (!hello_frame) co_return unexpected(ClientError::protocol(std::move(hello_frame.error())));
  if (auto sent = co_await send_frame(stream, *hello_frame, "client hello flush"); !sent) {
    co_return unexpected(std::move(sent.error()));
  }

  auto server_hello = co_await protocol::async_read_frame(stream);
  if (!server_hello) co_return unexpected(ClientError::protocol(std::move(server_hello.error())));
  auto step = answer_server_hello(*server_hello, *client_hello, offered, credentials, exporter, request);
  if (!step) co_return unexpected(std::move(step.error()));
  if (auto sent = co_await send_frame(stream, step->auth, "client authentication flush"); !sent) {
    co_return unexpected(std::move(sent.error()));
  }

  auto reply = co_await protocol::async_read_frame(stream);
  if (!reply) co_return unexpected(ClientError::protocol(std::move(reply.error())));
  co_return finish_handshake(*reply, *step);
}

template <typename Stream>
asio::awaitable<Result<HandshakeOutcome, ClientError>> run_with_auth_timeout(
    Stream& stream, const KeyingMaterialExporter& exporter, const Credentials& credentials, Capabilities offered,
    const AuthV2Context* request, std::chrono::nanoseconds auth_timeout, std::string label) {
  auto outcome = co_await with_timeout(run_handshake(stream, exporter, credentials, offered, request),
                                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(auth_timeout));
  if (!outcome) co_return unexpected(ClientError::timeout(std::move(label)));
  co_return std::move(*outcome);
}

}  // namespace detail

// The session-group handshake used by the transport selection. Refused before anything is sent:
// a zero auth_timeout (InvalidConfiguration), a request that fails its checks (InvalidConfiguration
// "AUTH v2 context is not canonical"), a request claiming another transport than
// `own_transport_claim` (TransportClaimMismatch). CAP_SESSION_GROUP_V1 is always offered. The
// whole exchange runs under auth_timeout (Timeout "ZAV multipath client authentication").
template <typename Stream>
asio::awaitable<Result<HandshakeOutcome, ClientError>> authenticate_multipath(
    Stream& stream, const KeyingMaterialExporter& exporter, const Credentials& credentials, Capabilities offered,
    const AuthV2Context& request, std::chrono::nanoseconds auth_timeout, std::uint8_t own_transport_claim) {
  if (auth_timeout <= std::chrono::nanoseconds::zero()) {
    co_return unexpected(ClientError::invalid_configuration("authentication timeout must be non-zero"));
  }
  if (!validate_auth_v2_context(request)) {
    co_return unexpected(ClientError::invalid_configuration("AUTH v2 context is not canonical"));
  }
  if (request.transport_claim != own_transport_claim) co_return unexpected(ClientError::transport_claim_mismatch());
  co_return co_await detail::run_with_auth_timeout(stream, exporter, credentials, offered | CAP_SESSION_GROUP_V1,
                                                   &request, auth_timeout, "ZAV multipath client authentication");
}

// The single-path handshake: offers none of the defined capabilities and sends no request, so
// AUTH takes the single-path form. Zero auth_timeout: InvalidConfiguration; elapsed: Timeout
// "ZAV client authentication".
template <typename Stream>
asio::awaitable<Result<HandshakeOutcome, ClientError>> authenticate(Stream& stream,
                                                                   const KeyingMaterialExporter& exporter,
                                                                   const Credentials& credentials,
                                                                   Capabilities offered,
                                                                   std::chrono::nanoseconds auth_timeout) {
  if (auth_timeout <= std::chrono::nanoseconds::zero()) {
    co_return unexpected(ClientError::invalid_configuration("authentication timeout must be non-zero"));
  }
  co_return co_await detail::run_with_auth_timeout(stream, exporter, credentials, offered & ~DEFINED_CAPABILITIES,
                                                   nullptr, auth_timeout, "ZAV client authentication");
}

}  // namespace zav::session
