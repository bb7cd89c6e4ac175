#pragma once
// The connection's state and members, shared by the files that implement its parts:
// connection.cpp (lifecycle and the session's frame reader and writer), connection_handshake.cpp,
// connection_streams.cpp and connection_udp.cpp.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <unordered_set>
#include <vector>

#include "common/async.h"
#include "protocol/control.h"
#include "protocol/frame_io_async.h"
#include "session/stream_table.h"
#include "session/udp_association_table.h"
#include "testserver/log.h"
#include "testserver/server.h"
#include "testserver/server_auth.h"
#include "testserver/session_stream.h"
#include "testserver/target_relay.h"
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

inline constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// Frames the writer may have waiting; producers wait when it is full.
inline constexpr std::size_t OUTGOING_FRAME_CAPACITY = 256;
// Bytes of waiting frames the writer gathers into one write.
inline constexpr std::size_t MAX_WRITE_BLOCK = 256 * 1024;
// The client's STREAM_DATA carries at most its own chunk size (ours toward it --stream-chunk, by
// default the same).
using session::STREAM_CHUNK_LEN;
// Downlink bytes a stream may have unacknowledged: what a client absorbs after it resets the
// stream, so that the data in flight when it does never exceeds what it accepts.
inline constexpr std::uint64_t STREAM_SEND_WINDOW = 262144;
// Uplink bytes a stream may hold for its target. The client sends without a window, so when a
// target reads slowly the reader waits for room here, and only then do other streams wait.
inline constexpr std::size_t STREAM_UPLINK_QUEUE = 262144;
inline constexpr std::size_t MAX_LIVE_STREAMS = 1024;
inline constexpr std::size_t MAX_LIVE_ASSOCIATIONS = 512;
// Closed IDs remembered so that the client's frames still in flight for them are ignored.
inline constexpr std::size_t RETIRED_ID_MEMORY = 4096;
using session::MAX_UDP_DATAGRAM_LEN;
inline constexpr auto WATCHDOG_TICK = 250ms;
inline constexpr auto CLOSE_NOTIFY_GRACE = 2s;

inline std::vector<std::uint8_t> code_payload(std::uint16_t code) {
  return protocol::public_code_payload(PublicErrorCode{code});
}

inline std::uint16_t code_value(PublicErrorCode code) { return static_cast<std::uint16_t>(code); }

// Builds a frame the server itself composes; the fields are right by construction.
inline Frame make_frame(FrameType type, std::uint64_t object_id, std::uint64_t offset,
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
  Stream(std::uint64_t id, const asio::any_io_executor& executor, std::shared_ptr<TargetRelay> target)
      : id(id), target(std::move(target)), window_opened(executor), uplink_room(executor) {}

  // Ends every wait on the stream and its target relay; called when it closes.
  void end(bool reset) {
    closed = true;
    target->close(reset);
    window_opened.notify();
    uplink_room.notify();
  }

  std::uint64_t id;
  std::shared_ptr<TargetRelay> target;   // a real target's socket, on its relay loop
  StreamEvent window_opened;             // an ACK: the downlink waits on it while the send window is full
  std::size_t uplink_bytes = 0;          // STREAM_DATA payload bytes handed to the relay, not written yet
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

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<const ServerConfig> config, asio::ssl::context& tls, tcp::socket socket,
             asio::ssl::context* web_front_tls, std::vector<asio::any_io_executor> relay_loops);
  // A client of the QUIC listener, after the QUIC handshake.
  Connection(std::shared_ptr<const ServerConfig> config, asio::ssl::context& tls,
             std::shared_ptr<transport::QuicConnection> quic, std::vector<asio::any_io_executor> relay_loops);

  void start();
  void post_stop();

 private:
  // ----- lifecycle ----------------------------------------------------------------------
  void log(std::string_view text) const { log_line("conn " + std::to_string(number_) + ": " + std::string(text)); }
  void debug(std::string_view text) const;
  void stop(std::string_view reason);
  void violation(std::string_view what) { stop("protocol violation by the client: " + std::string(what)); }
  static asio::awaitable<void> watch(std::shared_ptr<Connection> self);
  static asio::awaitable<void> linger_quic(std::shared_ptr<Connection> self);
  void session_timers(Clock::time_point now);
  asio::awaitable<void> close_gracefully(std::string_view reason);

  // ----- handshake ----------------------------------------------------------------------
  static asio::awaitable<void> run(std::shared_ptr<Connection> self);
  asio::awaitable<void> swallow_tcp();
  asio::awaitable<void> swallow_frames();
  asio::awaitable<void> send_garbage();
  asio::awaitable<bool> send_direct(Frame frame);
  asio::awaitable<bool> refuse(std::uint16_t code, std::string reason);
  asio::awaitable<std::optional<Frame>> read_handshake_frame(FrameType expected);
  asio::awaitable<bool> handshake();
  static std::uint16_t refusal_code(AuthVerdict verdict);
  static std::string hex_text(std::uint64_t value);

  // ----- web tunnel front ---------------------------------------------------------------
  asio::awaitable<bool> open_web_tunnel();
  asio::awaitable<std::optional<std::string>> read_request_head();
  asio::awaitable<bool> send_text(std::string_view text);

  // ----- session ------------------------------------------------------------------------
  asio::awaitable<void> serve_session();
  static asio::awaitable<void> write_frames(std::shared_ptr<Connection> self);
  asio::awaitable<bool> send(Frame frame);
  asio::awaitable<void> dispatch(Frame frame);

  // ----- streams ------------------------------------------------------------------------
  std::string stream_name(std::uint64_t id) const { return "stream " + std::to_string(id); }
  // Forgets the stream and ends its relay; with `reset_target` the target sees a reset.
  void retire(const std::shared_ptr<Stream>& stream, bool reset_target = false);
  asio::awaitable<void> reset_stream(std::shared_ptr<Stream> stream, std::uint16_t code, std::string why);
  std::shared_ptr<Stream> find_stream(const Frame& frame, bool& retired);
  void finish_if_done(const std::shared_ptr<Stream>& stream);
  asio::awaitable<void> on_stream_open(const Frame& frame);
  static asio::awaitable<void> open_stream(std::shared_ptr<Connection> self, std::shared_ptr<Stream> stream,
                                           TargetDecision decision);
  static asio::awaitable<void> relay_uplink(std::shared_ptr<Connection> self, std::shared_ptr<Stream> stream);
  asio::awaitable<void> relay_downlink(std::shared_ptr<Stream> stream);
  // The loop of the next stream's target relay: the relay loops in turn, else the connection's own.
  asio::any_io_executor next_relay_loop();
  asio::awaitable<void> answer_virtual(std::shared_ptr<Stream> stream);
  asio::awaitable<void> hand_to_target(std::shared_ptr<Stream> stream, std::optional<Frame> frame);
  asio::awaitable<void> on_stream_data(Frame frame);
  void on_stream_ack(const Frame& frame);
  asio::awaitable<void> on_stream_fin(const Frame& frame);
  void on_stream_reset(const Frame& frame);

  // ----- UDP associations ---------------------------------------------------------------
  std::string association_name(std::uint64_t id) const { return "association " + std::to_string(id); }
  void retire(const std::shared_ptr<Association>& association);
  asio::awaitable<void> close_association(std::shared_ptr<Association> association, PublicErrorCode code);
  std::shared_ptr<Association> find_association(const Frame& frame);
  asio::awaitable<void> on_udp_open(const Frame& frame);
  asio::awaitable<bool> send_datagram(std::shared_ptr<Association> association, std::vector<std::uint8_t> payload);
  static asio::awaitable<void> relay_udp_downlink(std::shared_ptr<Connection> self,
                                                  std::shared_ptr<Association> association);
  asio::awaitable<void> on_udp_datagram(Frame frame);
  void on_udp_close(const Frame& frame);
  // Datagrams of either direction, whichever way they travel: the target's side of it.
  asio::awaitable<void> on_client_datagram(std::shared_ptr<Association> association, std::uint64_t identity,
                                           std::span<const std::uint8_t> payload);

  // ----- QUIC DATAGRAM data plane -------------------------------------------------------
  bool datagram_plane() const {
    return stream_.is_quic() && (selected_ & session::CAP_QUIC_DATAGRAM_V1) != 0;
  }
  static asio::awaitable<void> read_datagrams(std::shared_ptr<Connection> self);

  // ----- QUIC-native streams ------------------------------------------------------------
  bool native_streams() const {
    return stream_.is_quic() && (selected_ & session::CAP_QUIC_NATIVE_STREAMS_V1) != 0;
  }
  static asio::awaitable<void> accept_native_streams(std::shared_ptr<Connection> self);
  static asio::awaitable<void> read_native_stream(std::shared_ptr<Connection> self, std::int64_t quic_id);
  // The QUIC stream a logical stream's frames go on, when it is a native one.
  std::optional<std::int64_t> native_stream_of(const Frame& frame) const;
  asio::awaitable<bool> send_native(std::int64_t quic_id, Frame frame);
  asio::awaitable<bool> send_fragments(std::uint64_t association, std::uint64_t identity,
                                       std::span<const std::uint8_t> payload);
  asio::awaitable<void> send_malformed_datagrams(std::uint16_t count);

  // ----- state --------------------------------------------------------------------------

  using FrameChannel = asio::experimental::channel<void(boost::system::error_code, std::optional<Frame>)>;

  std::shared_ptr<const ServerConfig> config_;
  const ServerOptions& options_;
  asio::any_io_executor executor_;  // the connection's strand
  asio::ssl::context& session_tls_;
  bool web_front_;  // stream_ is the front's TLS until the upgrade, then the carried TLS inside it
  SessionStream stream_;
  FrameChannel outgoing_;
  asio::steady_timer watchdog_;
  std::uint64_t number_;
  std::string peer_;
  bool stopped_ = false;
  StopToken stop_token_;  // cancelled by stop(); ends the waits that own no socket
  std::vector<asio::any_io_executor> relay_loops_;  // where the streams' target relays run
  std::size_t next_relay_loop_ = 0;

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
  std::map<std::uint64_t, std::int64_t> native_streams_;  // logical stream ID -> QUIC stream
  RetiredIds retired_associations_;
};

}  // namespace zav::testserver
