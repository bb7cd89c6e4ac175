#include "testserver/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <unordered_set>

#include "common/async.h"
#include "protocol/frame_io_async.h"
#include "session/tls_exporter.h"
#include "testserver/log.h"
#include "testserver/server_auth.h"
#include "testserver/targets.h"
#include "testserver/virtual_services.h"

namespace zav::testserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using protocol::Frame;
using protocol::FrameType;
using protocol::PublicErrorCode;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// Frames the writer may have waiting; producers wait when it is full.
constexpr std::size_t OUTGOING_FRAME_CAPACITY = 256;
// STREAM_DATA toward the client carries at most this much, and so must the client's.
constexpr std::size_t STREAM_CHUNK_LEN = 16384;
// Downlink bytes a stream may have unacknowledged: what a client absorbs after it resets the
// stream, so that the data in flight when it does never exceeds what it accepts.
constexpr std::uint64_t STREAM_SEND_WINDOW = 262144;
// Uplink bytes a stream may hold for its target. The client sends without a window, so when a
// target reads slowly the reader waits for room here, and only then do other streams wait.
constexpr std::size_t STREAM_UPLINK_QUEUE = 262144;
constexpr std::size_t MAX_LIVE_STREAMS = 1024;
constexpr std::size_t MAX_LIVE_ASSOCIATIONS = 512;
// Closed IDs remembered so that the client's frames still in flight for them are ignored.
constexpr std::size_t RETIRED_ID_MEMORY = 4096;
constexpr std::size_t MAX_UDP_PAYLOAD = 65507;
constexpr auto WATCHDOG_TICK = 250ms;
constexpr auto CLOSE_NOTIFY_GRACE = 2s;
// The transport claim this listener serves: TLS over TCP.
constexpr std::uint8_t LISTENER_CLAIM = session::TRANSPORT_CLAIM_TLS;

std::atomic<std::uint64_t> connection_counter{0};

std::vector<std::uint8_t> code_payload(std::uint16_t code) {
  return {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
}

std::uint16_t code_value(PublicErrorCode code) { return static_cast<std::uint16_t>(code); }

// Builds a frame the server itself composes; the fields are right by construction.
Frame make_frame(FrameType type, std::uint64_t object_id, std::uint64_t offset,
                 std::vector<std::uint8_t> payload = {}) {
  auto frame = Frame::make(type, 0, object_id, offset, protocol::PayloadBuffer(payload));
  return std::move(*frame);
}

// Remembers recently closed IDs, oldest forgotten first.
class RetiredIds {
 public:
  void add(std::uint64_t id) {
    if (!ids_.insert(id).second) return;
    order_.push_back(id);
    if (order_.size() > RETIRED_ID_MEMORY) {
      ids_.erase(order_.front());
      order_.pop_front();
    }
  }
  bool contains(std::uint64_t id) const { return ids_.contains(id); }

 private:
  std::unordered_set<std::uint64_t> ids_;
  std::deque<std::uint64_t> order_;
};

// A wait for a stream's state to change: the timer never expires, cancel() ends the waits.
class StreamEvent {
 public:
  explicit StreamEvent(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() { co_await timer_.async_wait(as_tuple); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

struct Stream {
  Stream(std::uint64_t id, const asio::any_io_executor& executor)
      : id(id), socket(executor), window_opened(executor), uplink_queued(executor), uplink_room(executor) {}

  // Ends every wait on the stream; called when it closes.
  void wake() {
    window_opened.notify();
    uplink_queued.notify();
    uplink_room.notify();
  }

  std::uint64_t id;
  tcp::socket socket;                    // a real target
  StreamEvent window_opened;             // an ACK: the downlink waits on it while the send window is full
  std::deque<Frame> uplink;              // STREAM_DATA for the target, not written yet
  std::size_t uplink_bytes = 0;          // their payload bytes
  StreamEvent uplink_queued;             // data or the client's FIN queued: the uplink task waits on it
  StreamEvent uplink_room;               // data written: the reader waits on it while the queue is full
  std::optional<VirtualService> service; // or a virtual one
  std::string request;                   // what a virtual service has read so far
  bool open = false;                     // STREAM_OPENED sent
  bool closed = false;                   // retired: no more frames go out for it
  std::uint64_t received = 0;            // uplink bytes accepted from the client
  std::uint64_t written = 0;             // of them, written to the target and acknowledged
  std::uint64_t sent = 0;                // downlink bytes sent to the client
  std::uint64_t acked = 0;               // the client's highest STREAM_ACK
  bool client_fin = false;
  bool uplink_ended = false;             // the client's FIN passed on, after everything before it
  bool server_fin = false;
};

struct Association {
  Association(std::uint64_t id, asio::any_io_executor executor) : id(id), socket(std::move(executor)) {}

  std::uint64_t id;
  udp::socket socket;          // a real target, unless the DNS responder answers
  bool dns = false;
  bool closed = false;
  std::uint64_t next_identity = 1;   // the server's datagram identities
  std::uint64_t last_client_identity = 0;
};

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<const ServerConfig> config, asio::ssl::context& tls, tcp::socket socket)
      : config_(std::move(config)),
        options_(config_->options),
        executor_(socket.get_executor()),
        stream_(std::move(socket), tls),
        outgoing_(executor_, OUTGOING_FRAME_CAPACITY),
        watchdog_(executor_),
        number_(++connection_counter) {
    boost::system::error_code ec;
    const auto peer = stream_.next_layer().remote_endpoint(ec);
    peer_ = ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
  }

  void start() {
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

  void post_stop() {
    asio::post(executor_, [self = shared_from_this()] { self->stop("server stopping"); });
  }

 private:
  // ----- lifecycle -------------------------------------------------------------------------

  void log(std::string_view text) const { log_line("conn " + std::to_string(number_) + ": " + std::string(text)); }
  void debug(std::string_view text) const {
    if (options_.verbose) log(text);
  }

  // Ends the connection: closes the TLS socket and every target socket, which fails every pending
  // operation of this connection. Idempotent.
  void stop(std::string_view reason) {
    if (stopped_) return;
    stopped_ = true;
    stop_token_.cancel();
    log("closed: " + std::string(reason));
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
    outgoing_.cancel();
    outgoing_.close();
    watchdog_.cancel();
    for (auto& [id, stream] : streams_) {
      stream->closed = true;
      stream->socket.close(ignored);
      stream->wake();
    }
    for (auto& [id, association] : associations_) {
      association->closed = true;
      association->socket.close(ignored);
    }
    streams_.clear();
    associations_.clear();
  }

  void violation(std::string_view what) { stop("protocol violation by the client: " + std::string(what)); }

  // The timers of the connection, checked on one strand: the handshake and read deadlines, the
  // deadline of the frame write in progress, the server's PINGs, and the fault timers.
  static asio::awaitable<void> watch(std::shared_ptr<Connection> self) {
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

  void session_timers(Clock::time_point now) {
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
  asio::awaitable<void> close_gracefully(std::string_view reason) {
    deadline_ = Clock::now() + CLOSE_NOTIFY_GRACE;
    co_await stream_.async_shutdown(as_tuple);
    stop(reason);
  }

  // ----- handshake -------------------------------------------------------------------------

  static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
    if (self->options_.fault.kind == Fault::SilentTcp) {
      co_await self->swallow_tcp();
      co_return;
    }
    auto [tls_ec] = co_await self->stream_.async_handshake(asio::ssl::stream_base::server, as_tuple);
    if (self->stopped_) co_return;
    if (tls_ec) {
      self->stop("TLS handshake failed: " + tls_ec.message());
      co_return;
    }
    const bool authenticated = co_await self->handshake();
    if (!authenticated) co_return;
    if (self->options_.fault.kind == Fault::SilentAfterAuth) {
      self->log("authenticated; silent from now on (silent-after-auth)");
      co_await self->swallow_frames();
      co_return;
    }
    co_await self->serve_session();
  }

  // silent-tcp: the TCP connection stays open, nothing is ever sent.
  asio::awaitable<void> swallow_tcp() {
    deadline_ = Clock::time_point::max();
    std::array<std::uint8_t, 4096> sink;
    for (;;) {
      auto [ec, n] = co_await stream_.next_layer().async_read_some(asio::buffer(sink), as_tuple);
      if (ec) break;
    }
    stop("client closed the connection (silent-tcp)");
  }

  // silent-after-auth: frames are read and dropped, nothing is sent; the read time-out still ends
  // a connection whose client has gone quiet too.
  asio::awaitable<void> swallow_frames() {
    for (;;) {
      deadline_ = Clock::now() + options_.read_timeout;
      deadline_reason_ = "no frame from the client within the read time-out";
      auto frame = co_await protocol::async_read_frame(stream_);
      if (!frame) break;
    }
    stop("client closed the connection (silent-after-auth)");
  }

  asio::awaitable<bool> send_direct(Frame frame) {
    auto sent = co_await protocol::async_write_frame(stream_, frame);
    if (!sent && !stopped_) stop("frame write failed: " + sent.error().message());
    co_return sent.has_value();
  }

  // Ends the handshake with ERROR carrying `code` (any 16-bit value, for the fault modes).
  asio::awaitable<bool> refuse(std::uint16_t code, std::string reason) {
    log("handshake refused with ERROR " + std::to_string(code) + ": " + reason);
    const bool sent = co_await send_direct(make_frame(FrameType::Error, 0, 0, code_payload(code)));
    if (sent) co_await close_gracefully("handshake refused");
    co_return false;
  }

  asio::awaitable<std::optional<Frame>> read_handshake_frame(FrameType expected) {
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
  asio::awaitable<bool> handshake() {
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
    const session::TlsExporter exporter(stream_.native_handle());
    auto exported = transcript ? exporter.export_keying_material(session::EXPORTER_LABEL, *transcript)
                               : Result<session::ExportedKey, session::ClientError>(unexpected(transcript.error()));
    if (!exported) {
      stop("cannot derive the exported key material: " + exported.error().full_message());
      co_return false;
    }

    auto auth = co_await read_handshake_frame(FrameType::Auth);
    if (!auth) co_return false;
    if (fault.kind == Fault::RefuseAuth) co_return co_await refuse(code_value(PublicErrorCode::AuthFailed), "refuse-auth");
    const AuthCheck check =
        verify_auth(auth->payload(), selected_, *exported, *transcript, config_->credentials, LISTENER_CLAIM);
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

  static std::uint16_t refusal_code(AuthVerdict verdict) {
    switch (verdict) {
      case AuthVerdict::Refused: return code_value(PublicErrorCode::AuthFailed);
      case AuthVerdict::AttachRefused: return code_value(PublicErrorCode::SessionGroupUnavailable);
      default: return code_value(PublicErrorCode::ProtocolError);
    }
  }

  static std::string hex_text(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
  }

  // ----- session ---------------------------------------------------------------------------

  asio::awaitable<void> serve_session() {
    const auto now = Clock::now();
    epoch_ = (selected_ & session::CAP_SESSION_GROUP_V1) != 0 ? 1 : 0;
    if (options_.ping_interval.count() > 0) next_ping_ = now + options_.ping_interval;
    if (options_.goaway_after) goaway_at_ = now + *options_.goaway_after;
    session_running_ = true;
    watchdog_.cancel();  // re-plan the watchdog's wake-up with the session timers
    asio::co_spawn(executor_, write_frames(shared_from_this()), asio::detached);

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

  // The one writer of the TLS stream in the session.
  static asio::awaitable<void> write_frames(std::shared_ptr<Connection> self) {
    for (;;) {
      auto [ec, frame] = co_await self->outgoing_.async_receive(as_tuple);
      if (ec || self->stopped_ || !frame) break;
      self->write_deadline_ = Clock::now() + self->options_.write_timeout;
      auto written = co_await protocol::async_write_frame(self->stream_, *frame);
      self->write_deadline_.reset();
      if (!written) {
        self->stop("frame write failed: " + written.error().message());
        break;
      }
    }
  }

  // Queues a frame for the writer, waiting while the channel is full (bounded by the writer's own
  // time-out: a stuck writer ends the connection, which fails this wait).
  asio::awaitable<bool> send(Frame frame) {
    if (stopped_) co_return false;
    auto [ec] = co_await outgoing_.async_send(boost::system::error_code{}, std::optional(std::move(frame)), as_tuple);
    co_return !ec && !stopped_;
  }

  // Every frame type the client may send in a session; anything else is a violation. (An if-chain
  // rather than a switch: a co_await under a case label may be skipped by a jump to a later label.)
  asio::awaitable<void> dispatch(Frame frame) {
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

  // ----- streams ---------------------------------------------------------------------------

  std::string stream_name(std::uint64_t id) const { return "stream " + std::to_string(id); }

  void retire(const std::shared_ptr<Stream>& stream) {
    stream->closed = true;
    boost::system::error_code ignored;
    stream->socket.close(ignored);
    stream->wake();
    streams_.erase(stream->id);
    retired_streams_.add(stream->id);
  }

  asio::awaitable<void> reset_stream(std::shared_ptr<Stream> stream, std::uint16_t code, std::string why) {
    debug(stream_name(stream->id) + ": STREAM_RESET " + std::to_string(code) + " (" + why + ")");
    retire(stream);
    co_await send(make_frame(FrameType::StreamReset, stream->id, 0, code_payload(code)));
  }

  // The stream (live), nullptr with `retired` set (closed before: ignore the frame), or a
  // violation (never opened).
  std::shared_ptr<Stream> find_stream(const Frame& frame, bool& retired) {
    retired = false;
    if (const auto found = streams_.find(frame.object_id()); found != streams_.end()) return found->second;
    if (retired_streams_.contains(frame.object_id())) {
      retired = true;
      return nullptr;
    }
    violation(std::string(protocol::frame_type_label(frame.type())) + " for unknown " +
              stream_name(frame.object_id()));
    return nullptr;
  }

  void finish_if_done(const std::shared_ptr<Stream>& stream) {
    if (stream->uplink_ended && stream->server_fin && !stream->closed) {
      debug(stream_name(stream->id) + ": finished both ways");
      retire(stream);
    }
  }

  asio::awaitable<void> on_stream_open(const Frame& frame) {
    const std::uint64_t id = frame.object_id();
    // Concurrent opens may reach the wire out of ID order, so only oddness and reuse are checked.
    if (id % 2 == 0 || streams_.contains(id) || retired_streams_.contains(id)) {
      co_return violation("STREAM_OPEN for " + stream_name(id) + " (IDs must be odd and unused)");
    }
    auto target = protocol::TargetAddress::decode(frame.payload());
    if (!target) co_return violation("STREAM_OPEN target: " + target.error().message());

    auto stream = std::make_shared<Stream>(id, executor_);
    streams_.emplace(id, stream);
    const auto& fault = options_.fault;
    if (fault.kind == Fault::ResetStreams) co_return co_await reset_stream(stream, fault.code, "reset-streams");
    if (streams_.size() > MAX_LIVE_STREAMS) {
      co_return co_await reset_stream(stream, code_value(PublicErrorCode::LimitExceeded), "too many streams");
    }
    const TargetDecision decision = decide_stream_target(options_, *target);
    if (decision.kind == TargetDecision::Kind::Denied) {
      log(stream_name(id) + " to " + describe_target(*target) + " denied: " + decision.reason);
      co_return co_await reset_stream(stream, code_value(PublicErrorCode::TargetDenied), "target denied");
    }
    debug(stream_name(id) + ": open " + describe_target(*target));
    asio::co_spawn(executor_, open_stream(shared_from_this(), stream, decision), asio::detached);
  }

  static asio::awaitable<void> open_stream(std::shared_ptr<Connection> self, std::shared_ptr<Stream> stream,
                                           TargetDecision decision) {
    if (self->options_.stream_open_delay.count() > 0) {
      co_await until_stopped(sleep_for(self->options_.stream_open_delay), self->stop_token_);
    }
    if (stream->closed || self->stopped_) co_return;
    if (decision.kind == TargetDecision::Kind::Virtual) {
      stream->service = decision.service;
    } else {
      using namespace asio::experimental::awaitable_operators;
      auto outcome = co_await (stream->socket.async_connect(decision.endpoint, as_tuple) ||
                               sleep_for(self->options_.connect_timeout));
      if (stream->closed || self->stopped_) co_return;
      if (outcome.index() == 1) {
        co_return co_await self->reset_stream(stream, code_value(PublicErrorCode::Timeout), "connect timed out");
      }
      if (auto [ec] = std::get<0>(outcome); ec) {
        co_return co_await self->reset_stream(stream, code_value(PublicErrorCode::ConnectFailed),
                                              "connect: " + ec.message());
      }
      boost::system::error_code ignored;
      stream->socket.set_option(tcp::no_delay(true), ignored);
    }
    stream->open = true;
    const bool opened_sent = co_await self->send(make_frame(FrameType::StreamOpened, stream->id, 0));
    if (!opened_sent) co_return;
    if (stream->service) co_return;
    asio::co_spawn(self->executor_, relay_uplink(self, stream), asio::detached);
    co_await self->relay_downlink(stream);
  }

  // Client -> target, a task per stream so that a slow target holds up only its own stream: the
  // queued STREAM_DATA written in order, each acknowledged once written, then the client's FIN
  // passed on as the end of the target's input.
  static asio::awaitable<void> relay_uplink(std::shared_ptr<Connection> self, std::shared_ptr<Stream> stream) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      while (stream->uplink.empty() && !stream->client_fin && !stream->closed && !self->stopped_) {
        co_await stream->uplink_queued.wait();
      }
      if (stream->closed || self->stopped_) co_return;
      if (stream->uplink.empty()) {
        boost::system::error_code ignored;
        stream->socket.shutdown(tcp::socket::shutdown_send, ignored);
        stream->uplink_ended = true;
        self->finish_if_done(stream);
        co_return;
      }
      const Frame data = std::move(stream->uplink.front());
      stream->uplink.pop_front();
      const std::size_t size = data.payload().size();
      auto outcome = co_await (asio::async_write(stream->socket, asio::buffer(data.payload().data(), size), as_tuple) ||
                               sleep_for(self->options_.write_timeout));
      if (stream->closed || self->stopped_) co_return;
      if (outcome.index() == 1) {
        co_return co_await self->reset_stream(stream, code_value(PublicErrorCode::Timeout), "target stopped reading");
      }
      if (auto [ec, n] = std::get<0>(outcome); ec) {
        co_return co_await self->reset_stream(stream, code_value(PublicErrorCode::ConnectFailed),
                                              "target write: " + ec.message());
      }
      stream->uplink_bytes -= size;
      stream->written += size;
      stream->uplink_room.notify();
      const bool ack_sent = co_await self->send(make_frame(FrameType::StreamAck, stream->id, stream->written));
      if (!ack_sent) co_return;
    }
  }

  // Target -> client: STREAM_DATA of at most 16 KiB with running offsets, STREAM_FIN at the end.
  asio::awaitable<void> relay_downlink(std::shared_ptr<Stream> stream) {
    for (;;) {
      while (stream->sent - stream->acked > STREAM_SEND_WINDOW - STREAM_CHUNK_LEN && !stream->closed && !stopped_) {
        co_await stream->window_opened.wait();
      }
      if (stream->closed || stopped_) co_return;
      std::vector<std::uint8_t> chunk(STREAM_CHUNK_LEN);
      auto [ec, n] = co_await stream->socket.async_read_some(asio::buffer(chunk), as_tuple);
      if (stream->closed || stopped_) co_return;
      if (ec == asio::error::eof) {
        stream->server_fin = true;
        const bool fin_sent = co_await send(make_frame(FrameType::StreamFin, stream->id, stream->sent));
        if (!fin_sent) co_return;
        finish_if_done(stream);
        co_return;
      }
      if (ec) {
        co_return co_await reset_stream(stream, code_value(PublicErrorCode::ConnectFailed),
                                        "target read: " + ec.message());
      }
      chunk.resize(n);
      const std::uint64_t offset = stream->sent;
      stream->sent += n;
      const bool data_sent = co_await send(make_frame(FrameType::StreamData, stream->id, offset, std::move(chunk)));
      if (!data_sent) co_return;
    }
  }

  // A virtual service answers once its request head is complete (or the client finished).
  asio::awaitable<void> answer_virtual(std::shared_ptr<Stream> stream) {
    if (stream->server_fin) co_return;
    std::string response;
    if (*stream->service == VirtualService::IpEcho) {
      response = ip_echo_response(stream->request, *options_.egress_address);
    } else {
      response = client_policy_response(stream->request, config_->policy_json);
    }
    stream->server_fin = true;
    for (std::size_t at = 0; at < response.size(); at += STREAM_CHUNK_LEN) {
      const auto piece = std::string_view(response).substr(at, STREAM_CHUNK_LEN);
      const std::uint64_t offset = stream->sent;
      stream->sent += piece.size();
      const bool data_sent =
          co_await send(make_frame(FrameType::StreamData, stream->id, offset, {piece.begin(), piece.end()}));
      if (!data_sent) co_return;
    }
    const bool fin_sent = co_await send(make_frame(FrameType::StreamFin, stream->id, stream->sent));
    if (!fin_sent) co_return;
    finish_if_done(stream);
  }

  asio::awaitable<void> on_stream_data(Frame frame) {
    bool retired = false;
    auto stream = find_stream(frame, retired);
    if (!stream) co_return;
    const auto size = frame.payload().size();
    if (!stream->open) co_return violation("STREAM_DATA before STREAM_OPENED on " + stream_name(stream->id));
    if (stream->client_fin) co_return violation("STREAM_DATA after STREAM_FIN on " + stream_name(stream->id));
    if (frame.offset() != stream->received || size > STREAM_CHUNK_LEN) {
      co_return violation("STREAM_DATA offset " + std::to_string(frame.offset()) + " size " + std::to_string(size) +
                          " on " + stream_name(stream->id) + ", expected offset " +
                          std::to_string(stream->received) + " and at most 16384 bytes");
    }
    if (!stream->service) {
      // The uplink task writes it; a full queue waits, bounded by that task's write time-out.
      while (stream->uplink_bytes + size > STREAM_UPLINK_QUEUE && !stream->closed && !stopped_) {
        co_await stream->uplink_room.wait();
      }
      if (stream->closed || stopped_) co_return;
      stream->received += size;
      stream->uplink_bytes += size;
      stream->uplink.push_back(std::move(frame));
      stream->uplink_queued.notify();
      co_return;
    }
    if (stream->request.size() + size > MAX_HTTP_REQUEST_LEN) {
      co_return co_await reset_stream(stream, code_value(PublicErrorCode::LimitExceeded), "request too long");
    }
    stream->request.append(reinterpret_cast<const char*>(frame.payload().data()), size);
    stream->received += size;
    const bool ack_sent = co_await send(make_frame(FrameType::StreamAck, stream->id, stream->received));
    if (!ack_sent) co_return;
    if (http_request_complete(stream->request)) co_await answer_virtual(stream);
  }

  void on_stream_ack(const Frame& frame) {
    bool retired = false;
    auto stream = find_stream(frame, retired);
    if (!stream) return;
    if (!frame.payload().empty()) return violation("STREAM_ACK with a payload");
    if (frame.offset() < stream->acked || frame.offset() > stream->sent) {
      return violation("STREAM_ACK offset " + std::to_string(frame.offset()) + " on " + stream_name(stream->id) +
                       " outside " + std::to_string(stream->acked) + ".." + std::to_string(stream->sent));
    }
    stream->acked = frame.offset();
    stream->window_opened.notify();
  }

  asio::awaitable<void> on_stream_fin(const Frame& frame) {
    bool retired = false;
    auto stream = find_stream(frame, retired);
    if (!stream) co_return;
    if (!frame.payload().empty()) co_return violation("STREAM_FIN with a payload");
    if (!stream->open || stream->client_fin || frame.offset() != stream->received) {
      co_return violation("STREAM_FIN at offset " + std::to_string(frame.offset()) + " on " +
                          stream_name(stream->id) + " (received " + std::to_string(stream->received) + ")");
    }
    stream->client_fin = true;
    if (!stream->service) {
      stream->uplink_queued.notify();  // the uplink task passes it on after the data before it
      co_return;
    }
    stream->uplink_ended = true;
    co_await answer_virtual(stream);
    finish_if_done(stream);
  }

  void on_stream_reset(const Frame& frame) {
    bool retired = false;
    auto stream = find_stream(frame, retired);
    if (!stream) return;
    const auto code = protocol::parse_public_code(frame.payload());
    if (!code) return violation("STREAM_RESET with an invalid public code");
    debug(stream_name(stream->id) + ": reset by the client (" + std::string(protocol::public_error_code_name(*code)) +
          ")");
    // The target sees a reset too, so a cut-off upload never ends like a complete one.
    boost::system::error_code ignored;
    stream->socket.set_option(asio::socket_base::linger(true, 0), ignored);
    retire(stream);
  }

  // ----- UDP associations ------------------------------------------------------------------

  std::string association_name(std::uint64_t id) const { return "association " + std::to_string(id); }

  void retire(const std::shared_ptr<Association>& association) {
    association->closed = true;
    boost::system::error_code ignored;
    association->socket.close(ignored);
    associations_.erase(association->id);
    retired_associations_.add(association->id);
  }

  asio::awaitable<void> close_association(std::shared_ptr<Association> association, PublicErrorCode code) {
    retire(association);
    co_await send(make_frame(FrameType::UdpClose, association->id, epoch_, code_payload(code_value(code))));
  }

  std::shared_ptr<Association> find_association(const Frame& frame) {
    if (const auto found = associations_.find(frame.object_id()); found != associations_.end()) return found->second;
    if (!retired_associations_.contains(frame.object_id())) {
      violation(std::string(protocol::frame_type_label(frame.type())) + " for unknown " +
                association_name(frame.object_id()));
    }
    return nullptr;
  }

  asio::awaitable<void> on_udp_open(const Frame& frame) {
    const std::uint64_t id = frame.object_id();
    if (id % 2 == 0 || associations_.contains(id) || retired_associations_.contains(id)) {
      co_return violation("UDP_OPEN for " + association_name(id) + " (IDs must be odd and unused)");
    }
    if (frame.offset() != epoch_) {
      co_return violation("UDP_OPEN epoch " + std::to_string(frame.offset()) + ", expected " + std::to_string(epoch_));
    }
    auto target = protocol::TargetAddress::decode(frame.payload());
    if (!target) co_return violation("UDP_OPEN target: " + target.error().message());

    auto association = std::make_shared<Association>(id, executor_);
    associations_.emplace(id, association);
    if (associations_.size() > MAX_LIVE_ASSOCIATIONS) {
      co_return co_await close_association(association, PublicErrorCode::LimitExceeded);
    }
    const TargetDecision decision = decide_udp_target(options_, *target);
    if (decision.kind == TargetDecision::Kind::Denied) {
      log(association_name(id) + " to " + describe_target(*target) + " denied: " + decision.reason);
      co_return co_await close_association(association, PublicErrorCode::TargetDenied);
    }
    debug(association_name(id) + ": open " + describe_target(*target));
    if (decision.kind == TargetDecision::Kind::Virtual) {
      association->dns = true;
      co_return;
    }
    const udp::endpoint endpoint(decision.endpoint.address(), decision.endpoint.port());
    boost::system::error_code ec;
    association->socket.open(endpoint.protocol(), ec);
    if (!ec) association->socket.connect(endpoint, ec);
    if (!ec) association->socket.non_blocking(true, ec);
    if (ec) co_return co_await close_association(association, PublicErrorCode::ConnectFailed);
    asio::co_spawn(executor_, relay_udp_downlink(shared_from_this(), association), asio::detached);
  }

  asio::awaitable<bool> send_datagram(std::shared_ptr<Association> association, std::vector<std::uint8_t> payload) {
    const std::uint64_t identity = association->next_identity++;
    co_return co_await send(make_frame(FrameType::UdpDatagram, association->id, identity, std::move(payload)));
  }

  static asio::awaitable<void> relay_udp_downlink(std::shared_ptr<Connection> self,
                                                  std::shared_ptr<Association> association) {
    std::vector<std::uint8_t> buffer(protocol::MAX_FRAME_PAYLOAD_LEN);
    for (;;) {
      auto [ec, n] = co_await association->socket.async_receive(asio::buffer(buffer), as_tuple);
      if (association->closed || self->stopped_) co_return;
      if (ec == asio::error::connection_refused) continue;  // an ICMP answer to an earlier datagram
      if (ec) co_return co_await self->close_association(association, PublicErrorCode::ConnectFailed);
      std::vector<std::uint8_t> datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      const bool datagram_sent = co_await self->send_datagram(association, std::move(datagram));
      if (!datagram_sent) co_return;
    }
  }

  asio::awaitable<void> on_udp_datagram(Frame frame) {
    auto association = find_association(frame);
    if (!association) co_return;
    if (frame.offset() <= association->last_client_identity) {
      co_return violation("UDP_DATAGRAM identity " + std::to_string(frame.offset()) + " on " +
                          association_name(association->id) + " does not grow (last " +
                          std::to_string(association->last_client_identity) + ")");
    }
    if (frame.payload().size() > MAX_UDP_PAYLOAD) co_return violation("UDP_DATAGRAM larger than 65507 bytes");
    association->last_client_identity = frame.offset();
    if (association->dns) {
      const DnsSettings settings{options_.dns_answer, &options_.domains, options_.fault};
      auto reply = dns_reply(frame.payload(), settings);
      if (!reply) {
        debug(association_name(association->id) + ": DNS query not answered");
        co_return;
      }
      co_await send_datagram(association, std::move(*reply));
      co_return;
    }
    boost::system::error_code ec;
    association->socket.send(asio::buffer(frame.payload().data(), frame.payload().size()), 0, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::connection_refused) {
      co_await close_association(association, PublicErrorCode::ConnectFailed);
    }
  }

  void on_udp_close(const Frame& frame) {
    auto association = find_association(frame);
    if (!association) return;
    if (frame.offset() != epoch_) {
      return violation("UDP_CLOSE epoch " + std::to_string(frame.offset()) + ", expected " + std::to_string(epoch_));
    }
    if (!protocol::parse_udp_close_payload(frame.payload())) return violation("UDP_CLOSE with an invalid public code");
    debug(association_name(association->id) + ": closed by the client");
    retire(association);
  }

  // ----- state -----------------------------------------------------------------------------

  using FrameChannel = asio::experimental::channel<void(boost::system::error_code, std::optional<Frame>)>;

  std::shared_ptr<const ServerConfig> config_;
  const ServerOptions& options_;
  asio::any_io_executor executor_;  // the connection's strand
  asio::ssl::stream<tcp::socket> stream_;
  FrameChannel outgoing_;
  asio::steady_timer watchdog_;
  std::uint64_t number_;
  std::string peer_;
  bool stopped_ = false;
  StopToken stop_token_;  // cancelled by stop(); ends the waits that own no socket

  Clock::time_point deadline_ = Clock::time_point::max();
  std::string deadline_reason_;
  std::optional<Clock::time_point> write_deadline_;
  std::optional<Clock::time_point> close_at_;
  std::optional<Clock::time_point> next_ping_;
  std::optional<Clock::time_point> goaway_at_;
  bool session_running_ = false;

  Capabilities selected_ = 0;
  std::uint64_t epoch_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Stream>> streams_;
  RetiredIds retired_streams_;
  std::map<std::uint64_t, std::shared_ptr<Association>> associations_;
  RetiredIds retired_associations_;
};

std::shared_ptr<Connection> start_connection(std::shared_ptr<const ServerConfig> config, asio::ssl::context& tls,
                                             tcp::socket socket) {
  auto connection = std::make_shared<Connection>(std::move(config), tls, std::move(socket));
  connection->start();
  return connection;
}

void stop_connection(const std::shared_ptr<Connection>& connection) { connection->post_stop(); }

}  // namespace zav::testserver
