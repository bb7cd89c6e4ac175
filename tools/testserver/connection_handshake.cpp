#include "testserver/connection_state.h"

#include "common/byte_order.h"
#include "session/crypto.h"

namespace zav::testserver {

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
  if (self->options_.fault.kind == Fault::SilentTcp) {
    co_await self->swallow_tcp();
    co_return;
  }
  if (self->stream_.is_quic()) {
    // QUIC's TLS handshake is done; the session runs on the first stream the client opens.
    const bool accepted = co_await self->stream_.accept_quic_stream();
    if (self->stopped_) co_return;
    if (!accepted) {
      self->stop("the QUIC connection ended before the client opened its stream");
      co_return;
    }
  } else {
    const auto tls_ec = co_await self->stream_.tls().handshake(asio::ssl::stream_base::server);
    if (self->stopped_) co_return;
    if (tls_ec) {
      self->stop("TLS handshake failed: " + tls_ec.message());
      co_return;
    }
  }
  if (self->web_front_) {
    const bool carried = co_await self->open_web_tunnel();
    if (!carried) co_return;
  }
  const bool authenticated = co_await self->handshake();
  if (!authenticated) co_return;
  const Fault fault = self->options_.fault.kind;
  if (fault == Fault::SilentAfterAuth) {
    self->log("authenticated; silent from now on (silent-after-auth)");
    co_await self->swallow_frames();
    co_return;
  }
  if (fault == Fault::CloseAfterAuth) {
    co_await self->close_gracefully("closed right after SESSION_CREATED (close-after-auth)");
    co_return;
  }
  if (fault == Fault::GarbageAfterAuth || fault == Fault::BadMagic || fault == Fault::OversizedFrame) {
    co_await self->send_garbage();
    co_return;
  }
  co_await self->serve_session();
}

// garbage-after-auth, bad-magic, oversized-frame: bytes that no frame reader may accept, then
// frames are read and dropped until the client goes.
asio::awaitable<void> Connection::send_garbage() {
  std::vector<std::uint8_t> bytes;
  const char* what = "random bytes";
  if (options_.fault.kind == Fault::GarbageAfterAuth) {
    bytes.resize(4096);
    if (!session::secure_random(bytes)) {
      stop("no random bytes for garbage-after-auth");
      co_return;
    }
    if (std::equal(protocol::FRAME_MAGIC.begin(), protocol::FRAME_MAGIC.end(), bytes.begin())) bytes[0] ^= 0xff;
  } else {
    const auto ping = make_frame(FrameType::Ping, 0, 0, std::vector<std::uint8_t>(protocol::PING_NONCE_LEN, 0x5a));
    const auto header = protocol::encode_frame_header(ping);
    bytes.assign(header.begin(), header.end());
    if (options_.fault.kind == Fault::BadMagic) {
      bytes[2] = 'X';
      what = "a frame with a bad magic";
    } else {
      store_be32(&bytes[24], protocol::MAX_FRAME_PAYLOAD_LEN + 1);
      what = "an oversized frame header";
    }
    bytes.resize(bytes.size() + protocol::PING_NONCE_LEN, 0x5a);
  }
  const asio::const_buffer whole = asio::buffer(bytes);
  auto [ec, written] = co_await stream_.write_all({&whole, 1});
  if (ec) {
    stop("garbage write failed: " + ec.message());
    co_return;
  }
  log(std::string("authenticated; sent ") + what);
  co_await swallow_frames();
}

// silent-tcp: the TCP connection stays open, nothing is ever sent.
asio::awaitable<void> Connection::swallow_tcp() {
  deadline_ = Clock::time_point::max();
  std::array<std::uint8_t, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await stream_.tls().next_layer().async_read_some(asio::buffer(sink), as_tuple);
    if (ec) break;
  }
  stop("client closed the connection (silent-tcp)");
}

// silent-after-auth: frames are read and dropped, nothing is sent; the read time-out still ends
// a connection whose client has gone quiet too.
asio::awaitable<void> Connection::swallow_frames() {
  for (;;) {
    deadline_ = Clock::now() + options_.read_timeout;
    deadline_reason_ = "no frame from the client within the read time-out";
    auto frame = co_await protocol::async_read_frame(stream_);
    if (!frame) break;
  }
  stop("client closed the connection (silent-after-auth)");
}

asio::awaitable<bool> Connection::send_direct(Frame frame) {
  auto sent = co_await protocol::async_write_frame(stream_, frame);
  if (!sent && !stopped_) stop("frame write failed: " + sent.error().message());
  co_return sent.has_value();
}

// Ends the handshake with ERROR carrying `code` (any 16-bit value, for the fault modes).
asio::awaitable<bool> Connection::refuse(std::uint16_t code, std::string reason) {
  log("handshake refused with ERROR " + std::to_string(code) + ": " + reason);
  const bool sent = co_await send_direct(make_frame(FrameType::Error, 0, 0, code_payload(code)));
  if (sent) co_await close_gracefully("handshake refused");
  co_return false;
}

asio::awaitable<std::optional<Frame>> Connection::read_handshake_frame(FrameType expected) {
  auto frame = co_await protocol::async_read_frame(stream_);
  if (stopped_) co_return std::nullopt;
  if (!frame) {
    stop("handshake read failed: " + frame.error().message());
    co_return std::nullopt;
  }
  if (frame->type() != expected || frame->flags() != 0) {
    violation("expected " + std::string(protocol::frame_type_label(expected)) + " with flags 0, got " +
              std::string(protocol::frame_type_label(frame->type())));
    co_return std::nullopt;
  }
  co_return std::move(*frame);
}

// CLIENT_HELLO -> SERVER_HELLO -> AUTH -> SESSION_CREATED (or ERROR). Returns whether the
// session may start.
asio::awaitable<bool> Connection::handshake() {
  const auto& fault = options_.fault;
  auto hello = co_await read_handshake_frame(FrameType::ClientHello);
  if (!hello) co_return false;
  const auto offered = protocol::parse_hello_payload(hello->payload());
  if (!offered) {
    co_return co_await refuse(code_value(PublicErrorCode::ProtocolError),
                              "CLIENT_HELLO payload has " + std::to_string(hello->payload().size()) +
                                  " bytes, expected 40");
  }
  if (fault.kind == Fault::ErrorBeforeHello) co_return co_await refuse(fault.code, "error-before-hello");

  selected_ = select_capabilities(offered->capabilities, options_.capabilities);
  // The QUIC-native data plane exists only on QUIC.
  if (!stream_.is_quic()) selected_ &= ~(session::CAP_QUIC_NATIVE_STREAMS_V1 | session::CAP_QUIC_DATAGRAM_V1);
  Capabilities announced = selected_;
  if (fault.kind == Fault::UnofferedCaps) {
    Capabilities unoffered = 1;
    while ((offered->capabilities & unoffered) != 0 && unoffered != 0) unoffered <<= 1;
    announced = selected_ | (unoffered != 0 ? unoffered : session::CAP_TCP_CONTINUITY_V1);
  }
  protocol::HelloNonce nonce{};
  if (!session::secure_random(nonce)) {
    stop("random source failed");
    co_return false;
  }
  auto server_hello_payload = protocol::client_hello_payload(nonce, announced);
  if (fault.kind == Fault::MalformedHello) server_hello_payload.pop_back();
  const Frame server_hello = make_frame(FrameType::ServerHello, 0, 0, server_hello_payload);
  const bool hello_sent = co_await send_direct(server_hello);
  if (!hello_sent) co_return false;

  const auto transcript = session::transcript_hash(hello->payload(), server_hello.payload());
  auto exported = transcript ? stream_.export_keying_material(session::EXPORTER_LABEL, *transcript)
                             : Result<session::ExportedKey, session::ClientError>(unexpected(transcript.error()));
  if (!exported) {
    stop("cannot derive the exported key material: " + exported.error().full_message());
    co_return false;
  }

  auto auth = co_await read_handshake_frame(FrameType::Auth);
  if (!auth) co_return false;
  if (fault.kind == Fault::RefuseAuth) co_return co_await refuse(code_value(PublicErrorCode::AuthFailed), "refuse-auth");
  const AuthCheck check =
      verify_auth(auth->payload(), selected_, *exported, *transcript, config_->credentials, stream_.transport_claim());
  if (fault.kind == Fault::ErrorAfterAuth) co_return co_await refuse(fault.code, "error-after-auth");
  if (check.verdict != AuthVerdict::Created) co_return co_await refuse(refusal_code(check.verdict), check.reason);

  protocol::SessionId session_id{};
  do {
    if (!session::secure_random(session_id)) {
      stop("random source failed");
      co_return false;
    }
  } while (std::all_of(session_id.begin(), session_id.end(), [](std::uint8_t b) { return b == 0; }));
  const bool created_sent =
      co_await send_direct(make_frame(FrameType::SessionCreated, 0, 0, {session_id.begin(), session_id.end()}));
  if (!created_sent) co_return false;
  log("session created (capabilities 0x" + hex_text(selected_) + ")");
  co_return true;
}

std::uint16_t Connection::refusal_code(AuthVerdict verdict) {
  switch (verdict) {
    case AuthVerdict::Refused: return code_value(PublicErrorCode::AuthFailed);
    case AuthVerdict::AttachRefused: return code_value(PublicErrorCode::SessionGroupUnavailable);
    default: return code_value(PublicErrorCode::ProtocolError);
  }
}

std::string Connection::hex_text(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace zav::testserver
