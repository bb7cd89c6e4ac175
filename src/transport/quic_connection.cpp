// A QUIC connection's API: the client's connect, the handshake, streams, DATAGRAMs and the close.
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "common/async.h"
#include "transport/quic_connection_state.h"

namespace zav::transport {

using session::IoResult;
using Clock = std::chrono::steady_clock;

bool quic_alpn_accepted(std::string_view negotiated) {
  return negotiated == QUIC_ALPN || negotiated == QUIC_ALTERNATE_ALPN;
}

QuicTransportParameters client_transport_parameters() { return {}; }

QuicTransportParameters server_transport_parameters() {
  QuicTransportParameters params;
  params.peer_bidi_streams = 1;
  return params;
}

namespace {

// The connections of one execution context, abandoned when it shuts down.
class ConnectionsOfContext : public asio::execution_context::service {
 public:
  using key_type = ConnectionsOfContext;
  static asio::execution_context::id id;

  explicit ConnectionsOfContext(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<QuicConnection>& connection) {
    std::lock_guard lock(mutex_);
    if (connections_.size() >= prune_at_) {
      std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
      prune_at_ = std::max(MIN_PRUNE_AT, 2 * connections_.size());
    }
    connections_.push_back(connection);
  }

  // Runs before the context's own services shut down (the newest service first), with no thread
  // running the loop any more.
  void shutdown() override {
    std::vector<std::shared_ptr<QuicConnection>> live;
    {
      std::lock_guard lock(mutex_);
      for (const auto& weak : connections_) {
        if (auto connection = weak.lock()) live.push_back(std::move(connection));
      }
      connections_.clear();
    }
    for (const auto& connection : live) QuicConnectionState::abandon(*connection);
  }

 private:
  static constexpr std::size_t MIN_PRUNE_AT = 16;

  std::mutex mutex_;
  std::vector<std::weak_ptr<QuicConnection>> connections_;
  std::size_t prune_at_ = MIN_PRUNE_AT;
};

asio::execution_context::id ConnectionsOfContext::id;

}  // namespace

QuicConnection::QuicConnection(std::unique_ptr<QuicConnectionState> state) : state_(std::move(state)) {
  state_->owner = this;
}

std::shared_ptr<QuicConnection> QuicConnection::create(std::unique_ptr<QuicConnectionState> state) {
  auto& context = asio::query(state->strand, asio::execution::context);
  std::shared_ptr<QuicConnection> connection(new QuicConnection(std::move(state)));
  asio::use_service<ConnectionsOfContext>(context).add(connection);
  return connection;
}

QuicConnection::~QuicConnection() = default;

QuicConnection::executor_type QuicConnection::get_executor() const { return state_->strand; }

asio::awaitable<void> QuicConnection::client_receive_loop(std::shared_ptr<QuicConnection> self) {
  std::vector<std::uint8_t> buffer(RECEIVE_BUFFER);
  udp::endpoint from;
  auto& s = *self->state_;
  const auto socket = s.socket;
  for (;;) {
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, as_tuple);
    if (ec == asio::error::operation_aborted || !socket->is_open() || s.failure) break;
    if (ec) {
      // On a connected socket: the server's port refused an earlier datagram. Before the
      // handshake that means nobody listens; later it may be passing, and the library's timers
      // decide.
      if (!s.handshake_done && ec == asio::error::connection_refused) {
        s.fail(ErrorSource("UDP to the server", ErrorSource::from_error_code(ec)));
        break;
      }
      continue;
    }
    s.on_packet(buffer.data(), n, from);
    QuicConnectionState::drain(*socket, buffer, [&s](const std::uint8_t* data, std::size_t len,
                                                     const udp::endpoint& sender) { s.on_packet(data, len, sender); });
    s.flush();
  }
}

Result<std::shared_ptr<QuicConnection>, ErrorSource> QuicConnection::connect(udp::socket socket, udp::endpoint server,
                                                                             const QuicClientTls& tls) {
  auto strand = socket.get_executor();
  auto shared_socket = std::make_shared<udp::socket>(std::move(socket));
  enlarge_buffers(*shared_socket);
  auto state = std::make_unique<QuicConnectionState>(strand, shared_socket);
  auto& s = *state;
  s.owns_socket = true;
  s.remote = server;
  auto connection = create(std::move(state));

  s.credentials = tls.credentials;
  if (auto attached = s.attach_tls(false, tls.alpn); !attached) return unexpected(attached.error());
  boost::system::error_code not_an_address;
  asio::ip::make_address(tls.server_name, not_an_address);
  if (not_an_address) {
    if (const int rv = quic().gnutls_server_name_set(s.tls, GNUTLS_NAME_DNS, tls.server_name.data(), tls.server_name.size());
        rv != 0) {
      return unexpected(gnutls_failure("server name", rv));
    }
  }
  // GnuTLS keeps the pointer for the session's life.
  s.server_name = tls.server_name;
  quic().gnutls_session_set_verify_cert(s.tls, s.server_name.c_str(), 0);

  if (auto started = s.start_library(client_transport_parameters(), nullptr); !started) {
    return unexpected(started.error());
  }

  asio::co_spawn(strand, client_receive_loop(connection), QuicConnectionState::fail_on_exception(connection));
  s.flush();
  if (s.failure) return unexpected(*s.failure);
  return connection;
}

asio::awaitable<Result<void, ErrorSource>> QuicConnection::handshake() {
  auto& s = *state_;
  for (;;) {
    const auto seen = s.changed.generation();
    if (s.failure) co_return unexpected(*s.failure);
    if (s.handshake_done) co_return Result<void, ErrorSource>{};
    auto [ec] = co_await s.changed.async_wait(seen, as_tuple);
    if (ec) co_return unexpected(ErrorSource::from_error_code(ec));
  }
}

std::string QuicConnection::negotiated_alpn() const {
  gnutls_datum_t selected{};
  if (quic().gnutls_alpn_get_selected_protocol(state_->tls, &selected) != 0 || selected.data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

bool QuicConnection::peer_accepts_datagrams() const { return peer_parameters().max_datagram_frame_size > 0; }

QuicTransportParameters QuicConnection::peer_parameters() const {
  const ngtcp2_transport_params* params = quic().ngtcp2_conn_get_remote_transport_params(state_->conn);
  QuicTransportParameters ours;
  if (params == nullptr) return ours;
  ours.peer_bidi_streams = params->initial_max_streams_bidi;
  ours.peer_uni_streams = params->initial_max_streams_uni;
  ours.idle_timeout = std::chrono::milliseconds(params->max_idle_timeout / NGTCP2_MILLISECONDS);
  ours.stream_receive_window = params->initial_max_stream_data_bidi_local;
  ours.connection_receive_window = params->initial_max_data;
  ours.max_datagram_frame_size = params->max_datagram_frame_size;
  return ours;
}

const session::KeyingMaterialExporter& QuicConnection::exporter() const { return *state_->exporter; }

asio::awaitable<Result<std::int64_t, ErrorSource>> QuicConnection::open_stream(Clock::time_point deadline,
                                                                           StopToken stop) {
  auto& s = *state_;
  for (;;) {
    const auto seen = s.changed.generation();
    if (s.failure) co_return unexpected(*s.failure);
    std::int64_t id = -1;
    const int rv = quic().ngtcp2_conn_open_bidi_stream(s.conn, &id, nullptr);
    if (rv == 0) {
      s.streams.try_emplace(id);
      co_return id;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return unexpected(library_error("QUIC stream open", rv));
    const auto now = Clock::now();
    if (now >= deadline || stop.is_cancelled()) co_return unexpected(ErrorSource("QUIC stream open gave up waiting"));
    // The wait takes nothing, so losing it to the deadline or the stop loses no stream.
    (void)co_await until_stopped(with_timeout(s.changed.wait(seen), deadline - now), stop);
  }
}

asio::awaitable<Result<std::int64_t, ErrorSource>> QuicConnection::accept_stream() {
  auto& s = *state_;
  for (;;) {
    const auto seen = s.changed.generation();
    if (!s.accepted.empty()) {
      const auto id = s.accepted.front();
      s.accepted.pop_front();
      co_return id;
    }
    if (s.failure) co_return unexpected(*s.failure);
    auto [ec] = co_await s.changed.async_wait(seen, as_tuple);
    if (ec) co_return unexpected(ErrorSource::from_error_code(ec));
  }
}

asio::awaitable<IoResult> QuicConnection::read_some(std::int64_t id, std::span<std::uint8_t> out) {
  auto self = shared_from_this();
  auto& s = *state_;
  for (;;) {
    const auto seen = s.changed.generation();
    auto* stream = s.find_stream(id);
    if (stream == nullptr) {
      co_return IoResult{s.failure ? asio::error::connection_aborted : asio::error::connection_reset, 0};
    }
    if (!stream->received.empty()) {
      const std::size_t n = stream->received.take(out);
      if (!s.failure) {
        // Credit goes back only for what the reader took: the peer's sending waits on our reader.
        quic().ngtcp2_conn_extend_max_stream_offset(s.conn, id, n);
        quic().ngtcp2_conn_extend_max_offset(s.conn, n);
        s.schedule_flush();
      }
      co_return IoResult{{}, n};
    }
    if (stream->fin_received || stream->reset) {
      const boost::system::error_code end =
          stream->fin_received ? make_error_code(asio::error::eof) : make_error_code(asio::error::connection_reset);
      stream->end_taken = true;
      s.forget_if_done(id);
      co_return IoResult{end, 0};
    }
    if (s.failure) co_return IoResult{asio::error::connection_aborted, 0};
    auto [ec] = co_await s.changed.async_wait(seen, as_tuple);
    if (ec) co_return IoResult{ec, 0};
  }
}

asio::awaitable<IoResult> QuicConnection::write_all(std::int64_t id, std::span<const asio::const_buffer> buffers) {
  auto self = shared_from_this();
  auto& s = *state_;
  std::size_t total = 0;
  for (const auto& buffer : buffers) total += buffer.size();
  std::size_t done = 0;
  std::size_t buffer_index = 0;
  std::size_t within = 0;
  while (done < total) {
    const auto seen = s.changed.generation();
    if (s.failure || s.closed) co_return IoResult{asio::error::connection_aborted, done};
    auto* stream = s.find_stream(id);
    if (stream == nullptr || stream->reset || stream->closed) co_return IoResult{asio::error::connection_reset, done};
    if (s.held_bytes >= QUIC_CONNECTION_SEND_WINDOW) {
      auto [ec] = co_await s.changed.async_wait(seen, as_tuple);
      if (ec) co_return IoResult{ec, done};
      continue;
    }
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(QUIC_CONNECTION_SEND_WINDOW - s.held_bytes, total - done));
    std::size_t copied = 0;
    while (copied < room) {
      const auto& buffer = buffers[buffer_index];
      const std::size_t take = std::min(buffer.size() - within, room - copied);
      if (!stream->unacked.append({static_cast<const std::uint8_t*>(buffer.data()) + within, take})) break;
      copied += take;
      within += take;
      if (within == buffer.size()) {
        ++buffer_index;
        within = 0;
      }
    }
    done += copied;
    s.change_held(*stream, [&] { stream->queued += copied; });
    s.list_for_sending(id, *stream);
    s.schedule_flush();
    if (copied < room) co_return IoResult{asio::error::no_memory, done};
  }
  co_return IoResult{{}, done};
}

bool QuicConnection::is_server() const { return quic().ngtcp2_conn_is_server(state_->conn) != 0; }

std::optional<std::size_t> QuicConnection::max_datagram_payload() const { return state_->max_datagram_payload(); }

asio::awaitable<Result<bool, ErrorSource>> QuicConnection::send_datagram(std::vector<std::uint8_t> payload,
                                                                         Clock::time_point deadline) {
  auto self = shared_from_this();
  auto& s = *state_;
  for (;;) {
    const auto seen = s.changed.generation();
    if (s.failure) co_return unexpected(*s.failure);
    if (s.closed) co_return unexpected(ErrorSource("QUIC connection is closing"));
    const auto limit = s.max_datagram_payload();
    if (!limit || payload.size() > *limit) co_return unexpected(ErrorSource("QUIC DATAGRAM exceeds the current limit"));
    if (s.datagrams_out_bytes + payload.size() <= QUIC_DATAGRAM_BUFFER_BYTES) {
      s.datagrams_out_bytes += payload.size();
      s.datagrams_out.push_back(std::move(payload));
      s.schedule_flush();
      co_return true;
    }
    const auto now = Clock::now();
    if (now >= deadline) co_return false;
    auto woken = co_await with_timeout(s.changed.wait(seen), deadline - now);
    if (!woken) co_return false;
  }
}

asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, ErrorSource>> QuicConnection::receive_datagram(
    Clock::time_point deadline) {
  auto self = shared_from_this();
  auto& s = *state_;
  for (;;) {
    const auto seen = s.changed.generation();
    if (!s.datagrams_in.empty()) {
      auto payload = std::move(s.datagrams_in.front());
      s.datagrams_in.pop_front();
      s.datagrams_in_bytes -= payload.size();
      co_return std::optional(std::move(payload));
    }
    if (s.failure) co_return unexpected(*s.failure);
    const auto now = Clock::now();
    if (now >= deadline) co_return std::nullopt;
    (void)co_await with_timeout(s.changed.wait(seen), deadline - now);
  }
}

QuicDatagramCounters QuicConnection::datagram_counters() const { return state_->datagram_counters; }

void QuicConnection::reset_stream(std::int64_t id, std::uint64_t code) {
  auto& s = *state_;
  if (s.failure) return;
  if (auto* stream = s.find_stream(id)) {
    // The library may still point into the unacknowledged bytes until the stream closes; nothing
    // more is sent.
    s.change_held(*stream, [&] { stream->reset = true; });
    stream->sent = stream->queued;
    stream->fin_queued = stream->fin_sent = true;
  }
  // May close the stream, and so forget it, at once.
  quic().ngtcp2_conn_shutdown_stream(s.conn, id, code);
  s.changed.notify();
  s.schedule_flush();
}

void QuicConnection::finish_stream(std::int64_t id) {
  auto& s = *state_;
  auto* stream = s.find_stream(id);
  if (stream == nullptr) return;
  stream->fin_queued = true;
  s.list_for_sending(id, *stream);
  s.schedule_flush();
}

asio::awaitable<void> QuicConnection::close(std::uint64_t code, std::string reason, Clock::duration grace) {
  auto self = shared_from_this();
  auto& s = *state_;
  if (s.closed || s.failure) co_return;
  s.closed = true;  // from here no stream takes more bytes
  s.flush_posted = false;
  const auto deadline = Clock::now() + grace;
  // What was written goes out and is acknowledged first, for at most the grace period.
  for (;;) {
    const auto seen = s.changed.generation();
    if (s.failure) co_return;
    if (s.held_bytes == 0 || Clock::now() >= deadline) break;
    s.flush();
    auto waited = co_await with_timeout(s.changed.wait(seen), deadline - Clock::now());
    if (!waited) break;
  }
  if (s.failure) co_return;
  ngtcp2_connection_close_error ccerr{};
  quic().ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  s.write_close(ccerr);
  s.fail(ErrorSource("QUIC connection closed: " + reason));
}

void QuicConnection::post_close(std::uint64_t code, std::string reason) {
  asio::co_spawn(state_->strand, close(code, std::move(reason), Clock::duration::zero()),
                 QuicConnectionState::fail_on_exception(shared_from_this()));
}

std::size_t QuicConnection::stream_count() const { return state_->streams.size(); }

bool QuicConnection::is_closed() const { return state_->failure.has_value(); }

asio::awaitable<void> QuicConnection::ended() {
  auto self = shared_from_this();
  while (!state_->failure) {
    const auto seen = state_->changed.generation();
    auto [ec] = co_await state_->changed.async_wait(seen, as_tuple);
    if (ec) co_return;
  }
}

std::optional<QuicCloseInfo> QuicConnection::peer_close() const { return state_->peer_closed; }

std::string QuicConnection::remote_text() const {
  return state_->remote.address().to_string() + ":" + std::to_string(state_->remote.port());
}

}  // namespace zav::transport
