#pragma once
// QUIC connections driven from Asio, for the client's QUIC transport and the reference server's
// QUIC listener. Every call into the QUIC library and its GnuTLS helper lives behind these types,
// in transport/quic_*.cpp (credentials, the connection driver, the connection's API, the
// listener), because the library's 0.x interface changes in 1.x.
//
// The library is single-threaded: everything of one connection (its UDP receive loop, its timer,
// its streams' reads and writes) runs on the connection's strand, and every member below must be
// called there. A listener and all its connections share the listener's strand.
//
// Bounded everywhere: a stream's received bytes are bounded by its receive window (credit returns
// only as the reader takes bytes), its queued and unacknowledged bytes by the send window (a writer
// waits for room), and the UDP packets waiting for the socket by QUIC_SEND_QUEUE_PACKETS (the
// connection stops producing packets until they are out).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "common/stop_token.h"
#include "session/byte_stream.h"
#include "session/keying_material_exporter.h"

namespace zav::transport {

namespace asio = boost::asio;

// The application protocol the client offers, and the two it accepts from the server.
inline constexpr std::string_view QUIC_ALPN = "zav/0.1";
inline constexpr std::string_view QUIC_ALTERNATE_ALPN = "zav-vpn/0.1";
bool quic_alpn_accepted(std::string_view negotiated);

inline constexpr std::size_t QUIC_SEND_QUEUE_PACKETS = 512;

// The transport parameters this system sets; everything else stays at the library's defaults.
struct QuicTransportParameters {
  // Streams the peer may have open at once: each one forgotten (ended both ways) makes room for
  // another.
  std::uint64_t peer_bidi_streams = 0;
  std::uint64_t peer_uni_streams = 0;
  std::chrono::milliseconds idle_timeout{60000};
  std::uint64_t stream_receive_window = 262144;
  std::uint64_t connection_receive_window = 17039360;
  // Advertises DATAGRAM support (non-zero).
  std::uint64_t max_datagram_frame_size = 65535;
};

// The client's parameters; the listener's differ only in allowing the client its stream.
QuicTransportParameters client_transport_parameters();
QuicTransportParameters server_transport_parameters();

// The DATAGRAM payload bytes a connection holds in each direction: queued for sending, and
// received but not yet taken. A full send queue makes senders wait; a full receive queue drops.
inline constexpr std::size_t QUIC_DATAGRAM_BUFFER_BYTES = 262144;

struct QuicDatagramCounters {
  std::uint64_t receive_dropped = 0;  // arrived while the receive queue was full
  std::uint64_t send_refused = 0;     // queued, then no longer fitting the peer's limit or the path
};

// The library keeps no send window of its own: the bytes a connection holds for its streams
// (queued or sent and not yet acknowledged) are bounded here.
inline constexpr std::uint64_t QUIC_CONNECTION_SEND_WINDOW = 17039360;

// The certificates of one side's TLS inside QUIC, built once and shared by connections: the
// client's trust anchors (DER, exactly those), or the server's certificate and key (PEM files).
class QuicCredentials {
 public:
  static Result<std::shared_ptr<QuicCredentials>, ErrorSource> client(
      const std::vector<std::vector<std::uint8_t>>& anchors);
  static Result<std::shared_ptr<QuicCredentials>, ErrorSource> server(const std::string& certificate_file,
                                                                     const std::string& key_file);
  ~QuicCredentials();
  QuicCredentials(const QuicCredentials&) = delete;
  QuicCredentials& operator=(const QuicCredentials&) = delete;
  void* native() const { return native_; }

 private:
  explicit QuicCredentials(void* native) : native_(native) {}
  void* native_;
};

// The TLS side of a client connection: TLS 1.3 only (the QUIC priority string), the credentials'
// anchors, host-name verification for `server_name`, SNI only for a DNS name, and the ALPN offer.
struct QuicClientTls {
  std::shared_ptr<QuicCredentials> credentials;
  std::string server_name;
  std::vector<std::string> alpn{std::string(QUIC_ALPN)};
};

// What the peer's close said (the application or transport error code and the reason).
struct QuicCloseInfo {
  bool application = false;
  std::uint64_t code = 0;
  std::string reason;
};

class QuicListener;
struct QuicConnectionState;

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  using executor_type = asio::any_io_executor;

  // A client connection over `socket` (open, bound, protected; its executor is the strand) to
  // `server`. The first packets leave at once. A refusal of the library (for example an unusable
  // server name) or of the TLS setup is the error.
  static Result<std::shared_ptr<QuicConnection>, ErrorSource> connect(asio::ip::udp::socket socket,
                                                                      asio::ip::udp::endpoint server,
                                                                      const QuicClientTls& tls);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  executor_type get_executor() const;

  // Completes once the handshake has finished, or with the connection's failure.
  asio::awaitable<Result<void, ErrorSource>> handshake();
  // The negotiated application protocol; empty when none was.
  std::string negotiated_alpn() const;
  bool peer_accepts_datagrams() const;
  // What the peer advertised, in the terms of QuicTransportParameters.
  QuicTransportParameters peer_parameters() const;
  const session::KeyingMaterialExporter& exporter() const;

  bool is_server() const;

  // The largest DATAGRAM payload that can be sent now: the smaller of the peer's frame limit and
  // what fits one packet of the current path, each less its overhead. nullopt while the peer
  // accepts no DATAGRAMs.
  std::optional<std::size_t> max_datagram_payload() const;
  // Queues one DATAGRAM, waiting until `deadline` for room in the send queue: false when none came
  // in time. A payload above max_datagram_payload(), or a connection that ended, is an error.
  asio::awaitable<Result<bool, ErrorSource>> send_datagram(std::vector<std::uint8_t> payload,
                                                           std::chrono::steady_clock::time_point deadline);
  // The next received DATAGRAM (nullopt when none came before `deadline`), or the connection's
  // failure.
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, ErrorSource>> receive_datagram(
      std::chrono::steady_clock::time_point deadline);
  QuicDatagramCounters datagram_counters() const;

  // A new bidirectional stream of our own; waits while the peer allows none, until `deadline` or
  // `stop` at most (each ends the wait with an error).
  asio::awaitable<Result<std::int64_t, ErrorSource>> open_stream(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
      StopToken stop = {});
  // The next stream the peer opened (server side).
  asio::awaitable<Result<std::int64_t, ErrorSource>> accept_stream();

  asio::awaitable<session::IoResult> read_some(std::int64_t stream, std::span<std::uint8_t> out);
  asio::awaitable<session::IoResult> write_all(std::int64_t stream, std::span<const asio::const_buffer> buffers);
  // Ends our side of the stream after what was written.
  void finish_stream(std::int64_t stream);
  // Abandons both directions of the stream with an application error code.
  void reset_stream(std::int64_t stream, std::uint64_t code);
  // The streams whose state the connection still keeps (for tests): a stream is forgotten once the
  // library closed it and its reader took its end.
  std::size_t stream_count() const;

  // Closes the connection once: waits at most `grace` for written stream data to be acknowledged,
  // sends CONNECTION_CLOSE with the application `code` and `reason`, then closes the endpoint (the
  // client's socket). Later calls, and calls after the connection ended, do nothing.
  asio::awaitable<void> close(std::uint64_t code, std::string reason, std::chrono::steady_clock::duration grace);
  // The same without waiting, from any thread (posted to the strand).
  void post_close(std::uint64_t code, std::string reason);
  bool is_closed() const;
  // Completes once the connection has ended (either side closed it, or it failed).
  asio::awaitable<void> ended();
  // The peer's close, once it arrived.
  std::optional<QuicCloseInfo> peer_close() const;
  std::string remote_text() const;

 private:
  friend class QuicListener;
  friend struct QuicConnectionState;
  explicit QuicConnection(std::unique_ptr<QuicConnectionState> state);
  // The connection, abandoned when its loop's context shuts down (QuicConnectionState::abandon).
  static std::shared_ptr<QuicConnection> create(std::unique_ptr<QuicConnectionState> state);
  static asio::awaitable<void> client_receive_loop(std::shared_ptr<QuicConnection> self);
  std::unique_ptr<QuicConnectionState> state_;
};

// One bidirectional stream of a connection, shaped as an Asio stream (and with the coroutine
// members the session's stream adapter awaits directly). Copies share the stream.
class QuicStream {
 public:
  using executor_type = asio::any_io_executor;

  QuicStream(std::shared_ptr<QuicConnection> connection, std::int64_t id)
      : connection_(std::move(connection)), id_(id) {}

  executor_type get_executor() const { return connection_->get_executor(); }
  QuicConnection& connection() const { return *connection_; }
  const std::shared_ptr<QuicConnection>& shared_connection() const { return connection_; }
  std::int64_t id() const { return id_; }

  asio::awaitable<session::IoResult> read_some(std::span<std::uint8_t> out) { return connection_->read_some(id_, out); }
  asio::awaitable<session::IoResult> write_all(std::span<const asio::const_buffer> buffers) {
    return connection_->write_all(id_, buffers);
  }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    const asio::mutable_buffer first = session::detail::first_buffer(buffers);
    auto out = std::span<std::uint8_t>(static_cast<std::uint8_t*>(first.data()), first.size());
    return asio::co_spawn(get_executor(), read_some(out), session::detail::as_io_completion())(
        std::forward<Token>(token));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::co_spawn(get_executor(), write_sequence(connection_, id_, buffers),
                          session::detail::as_io_completion())(std::forward<Token>(token));
  }

 private:
  template <typename ConstBufferSequence>
  static asio::awaitable<session::IoResult> write_sequence(std::shared_ptr<QuicConnection> connection,
                                                           std::int64_t id, ConstBufferSequence buffers) {
    std::vector<asio::const_buffer> list(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
    co_return co_await connection->write_all(id, list);
  }

  std::shared_ptr<QuicConnection> connection_;
  std::int64_t id_;
};

// A server endpoint: one UDP socket, a map from connection IDs to connections, and the library's
// acceptance of new connections. Each connection is handed to `on_connection` once its handshake
// has finished.
class QuicListener : public std::enable_shared_from_this<QuicListener> {
 public:
  using ConnectionHandler = std::function<void(std::shared_ptr<QuicConnection>)>;

  // `alpn` empty: the server agrees on no application protocol.
  static Result<std::shared_ptr<QuicListener>, ErrorSource> create(
      asio::any_io_executor strand, asio::ip::udp::endpoint bind, std::shared_ptr<QuicCredentials> credentials,
      std::vector<std::string> alpn, ConnectionHandler on_connection,
      QuicTransportParameters parameters = server_transport_parameters());
  ~QuicListener();
  asio::ip::udp::endpoint local_endpoint() const;
  void start();
  // Stops receiving and closes every connection (posted to the strand).
  void stop();

 private:
  struct Impl;
  explicit QuicListener(std::unique_ptr<Impl> impl);
  static asio::awaitable<void> receive_loop(std::shared_ptr<QuicListener> self);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zav::transport
