#pragma once
// The byte stream a connection's handshake and session run on: the TLS stream of a TCP listener,
// or the client's bidirectional stream on the QUIC listener. Both are used from the connection's
// strand only; the session code reads and writes them alike.
#include <boost/asio/co_spawn.hpp>
#include <memory>
#include <string>
#include <variant>

#include "transport/tls_exporter.h"
#include "session/tls_stream.h"
#include "transport/quic_connection.h"

namespace zav::testserver {

class SessionStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit SessionStream(session::TlsStream tls) : stream_(std::move(tls)) {}
  // The client opens its stream after the QUIC handshake; accept_quic_stream() takes it.
  explicit SessionStream(std::shared_ptr<transport::QuicConnection> quic) : stream_(QuicSide{std::move(quic), -1}) {}

  bool is_quic() const { return std::holds_alternative<QuicSide>(stream_); }
  session::TlsStream& tls() { return std::get<session::TlsStream>(stream_); }
  transport::QuicConnection& quic() const { return *std::get<QuicSide>(stream_).connection; }
  const std::shared_ptr<transport::QuicConnection>& shared_quic() const { return std::get<QuicSide>(stream_).connection; }

  executor_type get_executor() {
    if (is_quic()) return quic().get_executor();
    return tls().get_executor();
  }

  // The transport claim a client must make on this stream.
  std::uint8_t transport_claim() const {
    return is_quic() ? session::TRANSPORT_CLAIM_QUIC : session::TRANSPORT_CLAIM_TLS;
  }

  std::string peer() {
    if (is_quic()) return quic().remote_text();
    boost::system::error_code ec;
    const auto endpoint = tls().next_layer().remote_endpoint(ec);
    return ec ? std::string("?") : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  }

  // Waits for the client's stream; false when the connection ended first.
  boost::asio::awaitable<bool> accept_quic_stream() {
    auto& side = std::get<QuicSide>(stream_);
    auto id = co_await side.connection->accept_stream();
    if (!id) co_return false;
    side.id = *id;
    co_return true;
  }

  Result<session::ExportedKey, session::ClientError> export_keying_material(std::string_view label,
                                                                            session::ByteView context) {
    if (is_quic()) return quic().exporter().export_keying_material(label, context);
    return transport::TlsExporter(tls().native_handle()).export_keying_material(label, context);
  }

  boost::asio::awaitable<session::IoResult> read_some(std::span<std::uint8_t> out) {
    if (auto* side = std::get_if<QuicSide>(&stream_)) return side->connection->read_some(side->id, out);
    return tls().read_some(out);
  }

  boost::asio::awaitable<session::IoResult> write_all(std::span<const boost::asio::const_buffer> buffers) {
    if (auto* side = std::get_if<QuicSide>(&stream_)) return side->connection->write_all(side->id, buffers);
    return tls().write_all(buffers);
  }

  // Ends the stream so that the client reads everything before it: close_notify and the wait for
  // the client's, or on QUIC the end of the stream and the connection's close once it is
  // acknowledged (within `grace`).
  boost::asio::awaitable<void> shutdown(std::chrono::steady_clock::duration grace) {
    if (auto* side = std::get_if<QuicSide>(&stream_)) {
      if (side->id >= 0) side->connection->finish_stream(side->id);
      co_await side->connection->close(0, "server closing", grace);
      co_return;
    }
    co_await tls().shutdown();
  }

  // Ends the connection at once.
  void close() {
    if (is_quic()) {
      quic().post_close(0, "server closing");
      return;
    }
    boost::system::error_code ignored;
    tls().lowest_layer().close(ignored);
  }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    const boost::asio::mutable_buffer first = session::detail::first_buffer(buffers);
    auto out = std::span<std::uint8_t>(static_cast<std::uint8_t*>(first.data()), first.size());
    return boost::asio::co_spawn(get_executor(), read_some(out), session::detail::as_io_completion())(
        std::forward<Token>(token));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::co_spawn(get_executor(), write_sequence(buffers), session::detail::as_io_completion())(
        std::forward<Token>(token));
  }

 private:
  struct QuicSide {
    std::shared_ptr<transport::QuicConnection> connection;
    std::int64_t id;
  };

  template <typename ConstBufferSequence>
  boost::asio::awaitable<session::IoResult> write_sequence(ConstBufferSequence buffers) {
    std::vector<boost::asio::const_buffer> list(boost::asio::buffer_sequence_begin(buffers),
                                                boost::asio::buffer_sequence_end(buffers));
    co_return co_await write_all(list);
  }

  std::variant<session::TlsStream, QuicSide> stream_;
};

}  // namespace zav::testserver
