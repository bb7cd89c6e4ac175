#include "testserver/connection.h"

#include <atomic>

#include "testserver/connection_state.h"

namespace zav::testserver {

namespace {

std::atomic<std::uint64_t> connection_counter{0};

}  // namespace

Connection::Connection(std::shared_ptr<const ServerConfig> config, asio::ssl::context& tls, tcp::socket socket,
                       asio::ssl::context* web_front_tls, std::vector<asio::any_io_executor> relay_loops)
    : config_(std::move(config)),
      options_(config_->options),
      executor_(socket.get_executor()),
      session_tls_(tls),
      web_front_(web_front_tls != nullptr),
      stream_(session::TlsStream(std::move(socket), web_front_tls != nullptr ? *web_front_tls : tls)),
      outgoing_(executor_, OUTGOING_FRAME_CAPACITY),
      watchdog_(executor_),
      number_(++connection_counter),
      peer_(stream_.peer()),
      relay_loops_(std::move(relay_loops)) {}

Connection::Connection(std::shared_ptr<const ServerConfig> config, asio::ssl::context& tls,
                       std::shared_ptr<transport::QuicConnection> quic, std::vector<asio::any_io_executor> relay_loops)
    : config_(std::move(config)),
      options_(config_->options),
      executor_(quic->get_executor()),
      session_tls_(tls),
      web_front_(false),
      stream_(std::move(quic)),
      outgoing_(executor_, OUTGOING_FRAME_CAPACITY),
      watchdog_(executor_),
      number_(++connection_counter),
      peer_("QUIC " + stream_.peer()),
      relay_loops_(std::move(relay_loops)) {}

void Connection::start() {
  log("accepted from " + peer_);
  const auto now = Clock::now();
  deadline_ = now + options_.handshake_timeout;
  deadline_reason_ = "handshake not finished within the handshake time-out";
  if (options_.close_after) close_at_ = now + *options_.close_after;
  asio::co_spawn(executor_, watch(shared_from_this()), asio::detached);
  asio::co_spawn(executor_, run(shared_from_this()), [self = shared_from_this()](std::exception_ptr failure) {
    if (failure) self->stop("internal failure in the connection task");
  });
}

void Connection::post_stop() {
  asio::post(executor_, [self = shared_from_this()] { self->stop("server stopping"); });
}

void Connection::debug(std::string_view text) const {
  if (options_.verbose) log(text);
}

// Ends the connection: closes the TLS socket and every target socket, which fails every pending
// operation of this connection. Idempotent.
void Connection::stop(std::string_view reason) {
  if (stopped_) return;
  stopped_ = true;
  stop_token_.cancel();
  log("closed: " + std::string(reason));
  if (stream_.is_quic()) {
    asio::co_spawn(executor_, linger_quic(shared_from_this()), asio::detached);
  } else {
    stream_.close();
  }
  boost::system::error_code ignored;
  outgoing_.cancel();
  outgoing_.close();
  watchdog_.cancel();
  for (auto& [id, stream] : streams_) stream->end(false);
  for (auto& [id, association] : associations_) {
    association->closed = true;
    association->socket.close(ignored);
  }
  streams_.clear();
  associations_.clear();
}

// A QUIC client closes its connection itself at the end of its path: the connection waits a moment
// for that close and logs what it said (for the tests of the client's teardown), then closes.
asio::awaitable<void> Connection::linger_quic(std::shared_ptr<Connection> self) {
  co_await with_timeout(self->stream_.quic().ended(), CLOSE_NOTIFY_GRACE);
  if (const auto close = self->stream_.quic().peer_close()) {
    self->log("QUIC close from the client: " + std::string(close->application ? "application" : "transport") +
              " code " + std::to_string(close->code) + " reason \"" + close->reason + "\"");
  }
  self->stream_.close();
}

// The timers of the connection, checked on one strand: the handshake and read deadlines, the
// deadline of the frame write in progress, the server's PINGs, and the fault timers.
asio::awaitable<void> Connection::watch(std::shared_ptr<Connection> self) {
  while (!self->stopped_) {
    const auto now = Clock::now();
    if (now >= self->deadline_) {
      self->stop(self->deadline_reason_);
      break;
    }
    if (self->write_deadline_ && now >= *self->write_deadline_) {
      self->stop("a frame write took longer than the write time-out");
      break;
    }
    if (self->close_at_ && now >= *self->close_at_) {
      self->stop("--close-after elapsed");
      break;
    }
    if (self->session_running_) self->session_timers(now);

    auto wake = std::min(now + WATCHDOG_TICK, self->deadline_);
    if (self->next_ping_) wake = std::min(wake, *self->next_ping_);
    if (self->goaway_at_) wake = std::min(wake, *self->goaway_at_);
    self->watchdog_.expires_at(wake);
    co_await self->watchdog_.async_wait(as_tuple);
  }
}

void Connection::session_timers(Clock::time_point now) {
  if (next_ping_ && now >= *next_ping_) {
    protocol::PingNonce nonce{};
    if (session::secure_random(nonce)) {
      outgoing_.try_send(boost::system::error_code{},
                         std::optional(make_frame(FrameType::Ping, 0, 0, protocol::rtt_ping_payload(nonce))));
    }
    *next_ping_ = now + options_.ping_interval;
  }
  if (goaway_at_ && now >= *goaway_at_) {
    if (outgoing_.try_send(boost::system::error_code{}, std::optional(make_frame(FrameType::Goaway, 0, 0)))) {
      log("sent GOAWAY (--goaway-after)");
      goaway_at_.reset();
    }
  }
}

// Sends close_notify and waits (briefly) for the client to go, so that the last frame is read
// before the socket closes.
asio::awaitable<void> Connection::close_gracefully(std::string_view reason) {
  deadline_ = Clock::now() + CLOSE_NOTIFY_GRACE;
  co_await stream_.shutdown(CLOSE_NOTIFY_GRACE);
  stop(reason);
}

asio::awaitable<void> Connection::serve_session() {
  const auto now = Clock::now();
  epoch_ = (selected_ & session::CAP_SESSION_GROUP_V1) != 0 ? 1 : 0;
  if (options_.ping_interval.count() > 0) next_ping_ = now + options_.ping_interval;
  if (options_.goaway_after) goaway_at_ = now + *options_.goaway_after;
  session_running_ = true;
  watchdog_.cancel();  // re-plan the watchdog's wake-up with the session timers
  asio::co_spawn(executor_, write_frames(shared_from_this()), asio::detached);
  if (datagram_plane()) asio::co_spawn(executor_, read_datagrams(shared_from_this()), asio::detached);
  if (native_streams()) asio::co_spawn(executor_, accept_native_streams(shared_from_this()), asio::detached);

  while (!stopped_) {
    deadline_ = Clock::now() + options_.read_timeout;
    deadline_reason_ = "no frame from the client within the read time-out";
    auto frame = co_await protocol::async_read_frame(stream_);
    if (stopped_) break;
    if (!frame) {
      const auto* io = frame.error().as<protocol::FrameError::Io>();
      if (io != nullptr && io->operation == protocol::FrameIoOperation::HeaderRead) {
        stop("connection ended: " + frame.error().message());
      } else {
        violation(frame.error().message());
      }
      break;
    }
    if (frame->flags() != 0) {
      violation(std::string(protocol::frame_type_label(frame->type())) + " with flags " +
                std::to_string(frame->flags()));
      break;
    }
    co_await dispatch(std::move(*frame));
  }
}

// The one writer of the TLS stream in the session. The frames waiting go out as one block, sealed as
// one run of records and sent with one write.
asio::awaitable<void> Connection::write_frames(std::shared_ptr<Connection> self) {
  std::vector<std::uint8_t> block;
  for (;;) {
    auto [ec, frame] = co_await self->outgoing_.async_receive(as_tuple);
    if (ec || self->stopped_ || !frame) break;
    block.clear();
    bool ended = false;
    for (;;) {
      const auto header = protocol::encode_frame_header(*frame);
      block.insert(block.end(), header.begin(), header.end());
      block.insert(block.end(), frame->payload().data(), frame->payload().data() + frame->payload().size());
      if (block.size() >= MAX_WRITE_BLOCK) break;
      std::optional<std::optional<Frame>> next;
      self->outgoing_.try_receive([&next](boost::system::error_code, std::optional<Frame> waiting) {
        next.emplace(std::move(waiting));
      });
      if (!next) break;
      if (!*next) {  // the end marker: write what came before it, then stop
        ended = true;
        break;
      }
      frame = std::move(*next);
    }
    self->write_deadline_ = Clock::now() + self->options_.write_timeout;
    const asio::const_buffer whole = asio::buffer(block);
    auto [write_ec, written] = co_await self->stream_.write_all({&whole, 1});
    self->write_deadline_.reset();
    if (write_ec) {
      self->stop("frame write failed: " + write_ec.message());
      break;
    }
    if (ended) break;
  }
}

// Queues a frame for the writer, waiting while the channel is full (bounded by the writer's own
// time-out: a stuck writer ends the connection, which fails this wait).
asio::awaitable<bool> Connection::send(Frame frame) {
  if (stopped_) co_return false;
  if (const auto native = native_stream_of(frame)) co_return co_await send_native(*native, std::move(frame));
  auto [ec] = co_await outgoing_.async_send(boost::system::error_code{}, std::optional(std::move(frame)), as_tuple);
  co_return !ec && !stopped_;
}

// Every frame type the client may send in a session; anything else is a violation. (An if-chain
// rather than a switch: a co_await under a case label may be skipped by a jump to a later label.)
asio::awaitable<void> Connection::dispatch(Frame frame) {
  const FrameType type = frame.type();
  if (type == FrameType::Ping) {
    if (frame.payload().size() != 0 && frame.payload().size() != protocol::PING_NONCE_LEN) {
      co_return violation("PING payload of " + std::to_string(frame.payload().size()) + " bytes");
    }
    if (options_.fault.kind != Fault::NoPong) {
      co_await send(make_frame(FrameType::Pong, 0, 0, std::move(frame).take_payload().to_vector()));
    }
  } else if (type == FrameType::Pong) {
    // Answers to the server's PINGs; nothing to check them against.
  } else if (type == FrameType::Goaway) {
    if (!frame.payload().empty()) co_return violation("GOAWAY with a payload");
    stop("client sent GOAWAY");
  } else if (type == FrameType::StreamOpen) {
    co_await on_stream_open(frame);
  } else if (type == FrameType::StreamData) {
    co_await on_stream_data(std::move(frame));
  } else if (type == FrameType::StreamAck) {
    on_stream_ack(frame);
  } else if (type == FrameType::StreamFin) {
    co_await on_stream_fin(frame);
  } else if (type == FrameType::StreamReset) {
    on_stream_reset(frame);
  } else if (type == FrameType::UdpOpen) {
    co_await on_udp_open(frame);
  } else if (type == FrameType::UdpDatagram) {
    co_await on_udp_datagram(std::move(frame));
  } else if (type == FrameType::UdpClose) {
    on_udp_close(frame);
  } else if (type == FrameType::Error) {
    const auto code = protocol::parse_public_code(frame.payload());
    stop(code ? "client sent ERROR " + std::string(protocol::public_error_code_name(*code))
              : std::string("client sent an ERROR with an invalid code"));
  } else {
    violation("unexpected " + std::string(protocol::frame_type_label(type)) + " in an established session");
  }
}

std::shared_ptr<Connection> start_connection(std::shared_ptr<const ServerConfig> config, asio::ssl::context& tls,
                                             tcp::socket socket, asio::ssl::context* web_front_tls,
                                             std::vector<asio::any_io_executor> relay_loops) {
  auto connection = std::make_shared<Connection>(std::move(config), tls, std::move(socket), web_front_tls,
                                                 std::move(relay_loops));
  connection->start();
  return connection;
}

std::shared_ptr<Connection> start_quic_connection(std::shared_ptr<const ServerConfig> config,
                                                  asio::ssl::context& tls,
                                                  std::shared_ptr<transport::QuicConnection> quic,
                                                  std::vector<asio::any_io_executor> relay_loops) {
  auto connection = std::make_shared<Connection>(std::move(config), tls, std::move(quic), std::move(relay_loops));
  connection->start();
  return connection;
}

void stop_connection(const std::shared_ptr<Connection>& connection) { connection->post_stop(); }

}  // namespace zav::testserver
