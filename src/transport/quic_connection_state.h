#pragma once
// Inside the QUIC connection, for transport/quic_*.cpp only: the state of one connection, its
// stream buffers, and what the connection's API, its driver and the listener share. Everything
// here runs on the connection's strand.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <exception>
#include <unordered_map>

#include "common/async_event.h"
#include "protocol/payload_buffer.h"
#include "transport/gnutls_exporter.h"
#include "transport/quic_library.h"
#include "transport/quic_connection.h"

namespace zav::transport {

using asio::ip::udp;

inline constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t MAX_PACKET = 1500;
inline constexpr std::size_t RECEIVE_BUFFER = 65536;
// Packets produced per turn before other work on the strand gets its turn.
inline constexpr int PACKETS_PER_TURN = 64;
inline constexpr std::size_t CID_LEN = 18;
// Datagrams one receive turn takes before the packets they call for are written.
inline constexpr int RECEIVE_BATCH = 64;

// Socket buffers for a window's worth of packets in one go (best effort).
void enlarge_buffers(udp::socket& socket);
// What a connection's task that threw leaves as the connection's failure.
ErrorSource task_failure(const std::exception_ptr& thrown);
// `what` caused by the library's error code, or by GnuTLS's.
ErrorSource library_error(std::string what, int liberr);
ErrorSource gnutls_failure(std::string what, int error);

// Bytes in blocks of PayloadBuffer::POOLED_LEN, appended at the back and dropped from the front.
// Bytes never move once written, so the library may point into those it has not seen acknowledged;
// a queue that empties gives its blocks back.
class BlockQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // False when no memory for a block was available (nothing is appended then).
  bool append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (blocks_.empty() || tail_ == blocks_.back().size()) {
        auto block = protocol::PayloadBuffer::allocate_for_overwrite(protocol::PayloadBuffer::POOLED_LEN);
        if (!block) return false;
        blocks_.push_back(std::move(*block));
        tail_ = 0;
      }
      const std::size_t n = std::min(bytes.size(), blocks_.back().size() - tail_);
      std::memcpy(blocks_.back().data() + tail_, bytes.data(), n);
      tail_ += n;
      size_ += n;
      bytes = bytes.subspan(n);
    }
    return true;
  }

  // Copies up to out.size() bytes from the front, and drops them.
  std::size_t take(std::span<std::uint8_t> out) {
    std::size_t copied = 0;
    visit(0, [&](std::span<std::uint8_t> piece) {
      const std::size_t n = std::min(piece.size(), out.size() - copied);
      std::memcpy(out.data() + copied, piece.data(), n);
      copied += n;
      return copied < out.size();
    });
    drop(copied);
    return copied;
  }

  void drop(std::size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    while (n > 0) {
      const std::size_t in_front = block_end(0) - head_;
      if (n < in_front) {
        head_ += n;
        break;
      }
      n -= in_front;
      blocks_.pop_front();
      head_ = 0;
    }
    if (size_ == 0) clear();
  }

  void clear() {
    blocks_.clear();
    head_ = tail_ = size_ = 0;
  }

  // Calls visit(span) for the bytes from `skip` on, in pieces, while it returns true.
  template <typename Visit>
  void visit(std::size_t skip, Visit visit) {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      const std::size_t begin = i == 0 ? head_ : 0;
      const std::size_t length = block_end(i) - begin;
      if (skip >= length) {
        skip -= length;
        continue;
      }
      if (!visit(std::span<std::uint8_t>(blocks_[i].data() + begin + skip, length - skip))) return;
      skip = 0;
    }
  }

 private:
  std::size_t block_end(std::size_t index) const { return index + 1 == blocks_.size() ? tail_ : blocks_[index].size(); }

  std::deque<protocol::PayloadBuffer> blocks_;
  std::size_t head_ = 0;  // bytes of blocks_.front() already dropped
  std::size_t tail_ = 0;  // bytes of blocks_.back() written
  std::size_t size_ = 0;
};

struct StreamState {
  // Received and not yet read; bounded by the stream's receive window.
  BlockQueue received;
  bool fin_received = false;
  bool reset = false;
  bool closed = false;     // the library closed the stream: it holds nothing of it any more
  bool end_taken = false;  // the reader was told of the end (FIN or reset)
  // Written bytes from the lowest unacknowledged offset on (the library points into them until
  // they are acknowledged).
  BlockQueue unacked;
  std::uint64_t unacked_offset = 0;  // stream offset of the first byte of `unacked`
  std::uint64_t queued = 0;          // stream offset after the last written byte
  std::uint64_t sent = 0;            // offset up to which the library has taken the bytes
  std::uint64_t acked = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  bool listed = false;              // on the connection's list of streams with something to send
  std::uint64_t blocked_turn = 0;  // the flush turn in which flow control stopped it

  // A reset or closed stream's bytes no longer count: they will never be acknowledged.
  std::uint64_t held() const { return reset || closed ? 0 : queued - acked; }
  bool has_unsent() const { return !reset && !closed && (sent < queued || (fin_queued && !fin_sent)); }
  // Nothing more can happen on it that anyone waits for.
  bool forgettable() const { return closed && (end_taken || reset); }
};

struct QuicConnectionState {
  QuicConnectionState(asio::any_io_executor strand, std::shared_ptr<udp::socket> socket)
      : strand(strand), socket(std::move(socket)), expiry(strand) {}

  ~QuicConnectionState() {
    if (conn != nullptr) quic().ngtcp2_conn_del(conn);
    if (tls != nullptr) quic().gnutls_deinit(tls);
  }

  QuicConnection* owner = nullptr;
  asio::any_io_executor strand;
  std::shared_ptr<udp::socket> socket;
  bool owns_socket = false;  // the client's endpoint; a listener's connections share its socket
  std::function<void(QuicConnection&)> on_ended;   // the listener forgets the connection
  std::function<void(const ngtcp2_cid&, bool)> on_cid;  // the listener maps or unmaps an ID

  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  std::shared_ptr<QuicCredentials> credentials;
  std::string server_name;
  ngtcp2_crypto_conn_ref conn_ref{};
  std::optional<transport::GnutlsExporter> exporter;
  ngtcp2_path_storage path{};
  udp::endpoint remote;

  asio::steady_timer expiry;
  ngtcp2_tstamp timer_at = UINT64_MAX;  // what the pending wait of `expiry` is for
  AsyncEvent changed;  // any progress: handshake, data, acknowledgement, credit, end
  bool handshake_done = false;
  std::optional<ErrorSource> failure;
  bool closed = false;  // our close started: the streams take no more bytes
  std::optional<QuicCloseInfo> peer_closed;

  // The streams not yet forgotten (see StreamState::forgettable), and the bytes they hold.
  std::unordered_map<std::int64_t, StreamState> streams;
  std::uint64_t held_bytes = 0;
  // Streams with something to send, served in turn (a few packets each); an ID may outlive its
  // stream here until its turn comes. The stream being served is at the back.
  std::deque<std::int64_t> sending;
  int served_in_row = 0;   // packets the stream at the back took in its turn
  std::uint64_t turn = 0;  // counts flushes
  std::deque<std::int64_t> accepted;  // peer-opened streams not yet taken

  // DATAGRAM payloads waiting for a packet, and received ones waiting for the reader; each
  // bounded by QUIC_DATAGRAM_BUFFER_BYTES.
  std::deque<std::vector<std::uint8_t>> datagrams_out;
  std::size_t datagrams_out_bytes = 0;
  std::deque<std::vector<std::uint8_t>> datagrams_in;
  std::size_t datagrams_in_bytes = 0;
  QuicDatagramCounters datagram_counters;

  std::deque<std::vector<std::uint8_t>> send_queue;
  bool send_wait_armed = false;
  bool flush_posted = false;

  std::array<std::uint8_t, MAX_PACKET> packet{};
  // The packets of one turn, handed to the kernel together.
  std::array<std::array<std::uint8_t, MAX_PACKET>, PACKETS_PER_TURN> batch{};
  std::array<std::size_t, PACKETS_PER_TURN> batch_sizes{};
  std::size_t batch_count = 0;

  // ----- library callbacks ------------------------------------------------------------------

  static QuicConnectionState& of(void* user_data) { return *static_cast<QuicConnectionState*>(user_data); }

  static int on_handshake_completed(ngtcp2_conn*, void* user_data);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t datalen, void* user_data, void*);
  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t datalen,
                                  void* user_data, void*);
  static int on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                             void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* user_data,
                             void*);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t datalen,
                              void* user_data);
  static int on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user_data);
  // A stream that flow control stopped is tried again in the next flush.
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*);
  static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                      void* user_data);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnectionState*>(ref->user_data)->conn; }

  static ngtcp2_callbacks callbacks(bool server);

  // ----- TLS ----------------------------------------------------------------------------------

  Result<void, ErrorSource> attach_tls(bool server, const std::vector<std::string>& alpn);

  // Creates the library's connection from the socket's local address to `remote` with `ours`:
  // the client's (`client_initial` null) with random connection IDs, or the server's for the
  // client's first packet. Our connection ID, or the failure.
  Result<ngtcp2_cid, ErrorSource> start_library(const QuicTransportParameters& ours,
                                                 const ngtcp2_pkt_hd* client_initial);

  // ----- streams ---------------------------------------------------------------------------

  // The stream's state; nullptr for a stream the connection never had or already forgot.
  StreamState* find_stream(std::int64_t id);

  // Applies `change` to the stream, keeping the total of held bytes in step.
  template <typename Change>
  void change_held(StreamState& stream, Change change) {
    const std::uint64_t before = stream.held();
    change();
    held_bytes = held_bytes - before + stream.held();
  }

  // A peer's stream that is forgotten gives the peer room for another: the limit the parameters
  // set is one of streams open at once, not of streams over the connection's life.
  void forget_if_done(std::int64_t id);

  void list_for_sending(std::int64_t id, StreamState& stream);

  // The stream to take the next packet: the one being served until its turn is used up, then the
  // next in the list with something to send that flow control has not stopped in this flush
  // (moved to the back); nullptr when there is none.
  StreamState* next_sender(std::int64_t& id);

  // ----- driving the library -------------------------------------------------------------

  void fail(ErrorSource why);

  // Fails the connection and tells the peer (an internal error), so that it does not wait for
  // the idle time-out.
  void fail_with_close(ErrorSource why);

  // The completion of a coroutine that drives the connection: one that threw fails the
  // connection instead of ending silently.
  static auto fail_on_exception(std::shared_ptr<QuicConnection> connection) {
    return [connection = std::move(connection)](std::exception_ptr thrown) {
      if (thrown) connection->state_->fail_with_close(task_failure(thrown));
    };
  }

  // Stops everything: no more packets, every wait wakes, the endpoint closes (client) or the
  // listener forgets the connection.
  void end();

  // When the loop's context shuts down, a connection may still have coroutines parked on
  // `changed` (a close waiting for acknowledgements over a link that is gone, a read no packet
  // will end). They will never resume, and their frames hold the connection: dropped unresumed,
  // they let it go. The loop's Asio operations are dropped by Asio itself.
  static void abandon(QuicConnection& connection) { connection.state_->changed.abandon(); }

  void record_peer_close();
  void on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
  ErrorSource peer_close_error() const;
  void send_close_for_error(int liberr);
  void write_close(const ngtcp2_connection_close_error& ccerr);
  void on_expiry();

  // Plans the timer for the library's next expiry; a wait already planned for that moment stays.
  void arm_timer(const std::shared_ptr<QuicConnection>& self);
  void schedule_flush();

  // ----- receiving ----------------------------------------------------------------------------

  // After a datagram arrived: takes whatever else the socket already holds (up to a batch) without
  // waiting, so that one turn reads a burst and answers it with one round of packets.
  template <typename Deliver>
  static void drain(udp::socket& socket, std::vector<std::uint8_t>& buffer, Deliver deliver) {
    udp::endpoint from;
    for (int taken = 1; taken < RECEIVE_BATCH; ++taken) {
      boost::system::error_code ec;
      const std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) break;
      deliver(buffer.data(), n, from);
    }
  }

  // A packet to the peer: sent at once while the socket takes it, queued (bounded) otherwise.
  void send_packet(const std::uint8_t* data, std::size_t len);

  // The turn's packets in one system call while the socket takes them; what it refuses waits in
  // the send queue.
  void send_batch();
  void arm_send_wait();

  // The largest DATAGRAM payload that fits both the peer's frame limit and one packet of the
  // current path.
  std::optional<std::size_t> max_datagram_payload() const;

  // One packet with the first queued DATAGRAM (and whatever else the library adds): the packet's
  // size (0: congestion, nothing now; -1: the connection failed). A DATAGRAM the library can never
  // send (larger than the peer or the path takes) is dropped as lost.
  ngtcp2_ssize write_datagram(ngtcp2_tstamp ts);

  // Produces every packet the library has for now (acknowledgements, stream data, retransmissions)
  // and plans the timer. Stops for the turn after PACKETS_PER_TURN packets, or while the send queue
  // is full.
  void flush();
};

}  // namespace zav::transport
