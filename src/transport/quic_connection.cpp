#include "transport/quic_connection.h"

#include <gnutls/gnutls.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "common/async.h"
#include "protocol/payload_buffer.h"
#include "platform/datagram_batch.h"
#include "session/async_event.h"
#include "session/crypto.h"
#include "transport/gnutls_exporter.h"

namespace zav::transport {

using asio::ip::udp;
using session::IoResult;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
constexpr char PRIORITY[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
constexpr std::size_t MAX_PACKET = 1500;
constexpr std::size_t RECEIVE_BUFFER = 65536;
// Packets produced per turn before other work on the strand gets its turn.
constexpr int PACKETS_PER_TURN = 64;
constexpr std::size_t CID_LEN = 18;
constexpr std::size_t MAX_WRITE_VECS = 16;
// What a DATAGRAM needs besides its payload in a packet: a short header (1 byte, a connection ID
// of at most 20, a packet number of at most 4), the AEAD tag (16) and the frame's type and length
// (1 + at most 8).
constexpr std::size_t DATAGRAM_OVERHEAD = 1 + 20 + 4 + 16 + 1 + 8;
constexpr std::size_t DATAGRAM_FRAME_OVERHEAD = 1 + 8;
// Datagrams one receive turn takes before the packets they call for are written.
constexpr int RECEIVE_BATCH = 64;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point time_of(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

// Socket buffers large enough for a window's worth of packets in one go: a burst that overflows the
// receive buffer is lost and costs the connection its congestion window. Best effort (the system
// may cap them).
constexpr int SOCKET_BUFFER_BYTES = 4 * 1024 * 1024;

void enlarge_buffers(udp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(SOCKET_BUFFER_BYTES), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(SOCKET_BUFFER_BYTES), ignored);
}

// What a connection's task that threw leaves as the connection's failure.
ErrorSource task_failure(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return ErrorSource("QUIC connection task failed", ErrorSource(e.what()));
  } catch (...) {
    return ErrorSource("QUIC connection task failed");
  }
}

ErrorSource library_error(std::string what, int liberr) {
  return ErrorSource(std::move(what), ErrorSource(ngtcp2_strerror(liberr)));
}

ErrorSource gnutls_failure(std::string what, int error) {
  return ErrorSource(std::move(what), ErrorSource(gnutls_strerror(error)));
}

void fill_random(std::uint8_t* dest, std::size_t len) {
  // The library asks for bytes it cannot do without; a failing source leaves them as they are,
  // which gnutls_rnd never does in practice.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) std::memset(dest, 0, len);
}

void rand_callback(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }

void random_cid(ngtcp2_cid& cid, std::size_t len) {
  cid.datalen = len;
  fill_random(cid.data, len);
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void set_address(ngtcp2_addr& addr, ngtcp2_sockaddr_union& storage, const udp::endpoint& endpoint) {
  std::memcpy(&storage, endpoint.data(), endpoint.size());
  addr.addr = &storage.sa;
  addr.addrlen = static_cast<ngtcp2_socklen>(endpoint.size());
}

void apply(const QuicTransportParameters& ours, ngtcp2_transport_params& params, ngtcp2_settings& settings) {
  params.initial_max_streams_bidi = ours.peer_bidi_streams;
  params.initial_max_streams_uni = ours.peer_uni_streams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(ours.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.initial_max_stream_data_bidi_local = ours.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = ours.stream_receive_window;
  params.initial_max_stream_data_uni = ours.stream_receive_window;
  params.initial_max_data = ours.connection_receive_window;
  params.max_datagram_frame_size = ours.max_datagram_frame_size;
  // The windows stay where they start: the library's auto-tuning may not grow them.
  settings.max_stream_window = ours.stream_receive_window;
  settings.max_window = ours.connection_receive_window;
  // The caller bounds the handshake with its own time-out.
  settings.handshake_timeout = UINT64_MAX;
}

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

}  // namespace

bool quic_alpn_accepted(std::string_view negotiated) {
  return negotiated == QUIC_ALPN || negotiated == QUIC_ALTERNATE_ALPN;
}

QuicTransportParameters client_transport_parameters() { return {}; }

QuicTransportParameters server_transport_parameters() {
  QuicTransportParameters params;
  params.peer_bidi_streams = 1;
  return params;
}

// ----- credentials ------------------------------------------------------------------------

Result<std::shared_ptr<QuicCredentials>, ErrorSource> QuicCredentials::client(
    const std::vector<std::vector<std::uint8_t>>& anchors) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (const int rv = gnutls_certificate_allocate_credentials(&credentials); rv != 0) {
    return unexpected(gnutls_failure("TLS credentials", rv));
  }
  std::shared_ptr<QuicCredentials> owned(new QuicCredentials(credentials));
  for (const auto& anchor : anchors) {
    const gnutls_datum_t der{const_cast<unsigned char*>(anchor.data()), static_cast<unsigned>(anchor.size())};
    if (const int rv = gnutls_certificate_set_x509_trust_mem(credentials, &der, GNUTLS_X509_FMT_DER); rv < 0) {
      return unexpected(gnutls_failure("trust anchor", rv));
    }
  }
  return owned;
}

Result<std::shared_ptr<QuicCredentials>, ErrorSource> QuicCredentials::server(const std::string& certificate_file,
                                                                             const std::string& key_file) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (const int rv = gnutls_certificate_allocate_credentials(&credentials); rv != 0) {
    return unexpected(gnutls_failure("TLS credentials", rv));
  }
  std::shared_ptr<QuicCredentials> owned(new QuicCredentials(credentials));
  if (const int rv = gnutls_certificate_set_x509_key_file(credentials, certificate_file.c_str(), key_file.c_str(),
                                                          GNUTLS_X509_FMT_PEM);
      rv != 0) {
    return unexpected(gnutls_failure("QUIC certificate " + certificate_file, rv));
  }
  return owned;
}

QuicCredentials::~QuicCredentials() {
  gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(native_));
}

// ----- connection state -----------------------------------------------------------------------

struct QuicConnectionState {
  QuicConnectionState(asio::any_io_executor strand, std::shared_ptr<udp::socket> socket)
      : strand(strand), socket(std::move(socket)), expiry(strand) {}

  ~QuicConnectionState() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (tls != nullptr) gnutls_deinit(tls);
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
  session::AsyncEvent changed;  // any progress: handshake, data, acknowledgement, credit, end
  bool handshake_done = false;
  std::optional<ErrorSource> failure;
  bool closed = false;  // our close started: the streams take no more bytes
  std::optional<QuicCloseInfo> peer_closed;

  // The streams not yet forgotten (see StreamState::forgettable), and the bytes they hold.
  std::unordered_map<std::int64_t, StreamState> streams;
  std::uint64_t held_bytes = 0;
  // Streams with something to send, served in turn one packet each; an ID may outlive its
  // stream here until its turn comes.
  std::deque<std::int64_t> sending;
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

  static int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    auto& self = of(user_data);
    self.handshake_done = true;
    self.changed.notify();
    return 0;
  }

  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
    auto& self = of(user_data);
    auto* stream = self.find_stream(stream_id);
    if (stream == nullptr) return 0;  // forgotten: nobody reads it any more
    if (!stream->received.append({data, datalen})) return NGTCP2_ERR_CALLBACK_FAILURE;
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) stream->fin_received = true;
    self.changed.notify();
    return 0;
  }

  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t datalen,
                                  void* user_data, void*) {
    auto& self = of(user_data);
    auto* stream = self.find_stream(stream_id);
    if (stream == nullptr) return 0;
    self.change_held(*stream, [&] { stream->acked = std::max(stream->acked, offset + datalen); });
    if (stream->acked > stream->unacked_offset) {
      stream->unacked.drop(static_cast<std::size_t>(stream->acked - stream->unacked_offset));
      stream->unacked_offset = stream->acked;
    }
    self.changed.notify();
    return 0;
  }

  static int on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    auto& self = of(user_data);
    self.streams.try_emplace(stream_id);
    self.accepted.push_back(stream_id);
    self.changed.notify();
    return 0;
  }

  static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                             void*) {
    auto& self = of(user_data);
    if (auto* stream = self.find_stream(stream_id)) {
      self.change_held(*stream, [&] {
        stream->closed = true;
        if (!stream->fin_received) stream->reset = true;
      });
      stream->unacked.clear();  // the library holds no pointer into it any more
      self.forget_if_done(stream_id);
    }
    self.changed.notify();
    return 0;
  }

  static int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* user_data,
                             void*) {
    auto& self = of(user_data);
    if (auto* stream = self.find_stream(stream_id)) self.change_held(*stream, [&] { stream->reset = true; });
    self.changed.notify();
    return 0;
  }

  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t datalen,
                              void* user_data) {
    auto& self = of(user_data);
    if (self.datagrams_in_bytes + datalen > QUIC_DATAGRAM_BUFFER_BYTES) {
      ++self.datagram_counters.receive_dropped;  // the reader is behind: lost like any datagram
      return 0;
    }
    self.datagrams_in.emplace_back(data, data + datalen);
    self.datagrams_in_bytes += datalen;
    self.changed.notify();
    return 0;
  }

  static int on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    of(user_data).changed.notify();
    return 0;
  }

  // A stream that flow control stopped is tried again in the next flush.
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
    of(user_data).schedule_flush();
    return 0;
  }

  static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                      void* user_data) {
    auto& self = of(user_data);
    random_cid(*cid, cidlen);
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    if (self.on_cid) self.on_cid(*cid, true);
    return 0;
  }

  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto& self = of(user_data);
    if (self.on_cid) self.on_cid(*cid, false);
    return 0;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnectionState*>(ref->user_data)->conn; }

  static ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_callback;
    cb.handshake_completed = on_handshake_completed;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked_stream_data;
    cb.stream_open = on_stream_open;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.extend_max_local_streams_bidi = on_extend_max_streams;
    cb.extend_max_stream_data = on_extend_max_stream_data;
    cb.recv_datagram = on_recv_datagram;
    cb.get_new_connection_id = on_get_new_connection_id;
    cb.remove_connection_id = on_remove_connection_id;
    return cb;
  }

  // ----- TLS ----------------------------------------------------------------------------------

  Result<void, ErrorSource> attach_tls(bool server, const std::vector<std::string>& alpn) {
    if (const int rv = gnutls_init(&tls, server ? GNUTLS_SERVER : GNUTLS_CLIENT); rv != 0) {
      return unexpected(gnutls_failure("TLS session", rv));
    }
    if (const int rv = gnutls_priority_set_direct(tls, PRIORITY, nullptr); rv != 0) {
      return unexpected(gnutls_failure("TLS priority", rv));
    }
    const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                                  : ngtcp2_crypto_gnutls_configure_client_session(tls);
    if (configured != 0) return unexpected(ErrorSource("the QUIC library refused the TLS session"));
    conn_ref = {get_conn, this};
    gnutls_session_set_ptr(tls, &conn_ref);
    if (const int rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, credentials->native()); rv != 0) {
      return unexpected(gnutls_failure("TLS credentials", rv));
    }
    if (!alpn.empty()) {
      std::vector<gnutls_datum_t> protocols;
      for (const auto& name : alpn) {
        protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                             static_cast<unsigned>(name.size())});
      }
      // A server without a common protocol refuses the handshake.
      const int rv = gnutls_alpn_set_protocols(tls, protocols.data(), static_cast<unsigned>(protocols.size()),
                                               server ? GNUTLS_ALPN_MANDATORY : 0);
      if (rv != 0) return unexpected(gnutls_failure("TLS application protocols", rv));
    }
    exporter.emplace(tls);
    return {};
  }

  // ----- streams ---------------------------------------------------------------------------

  // The stream's state; nullptr for a stream the connection never had or already forgot.
  StreamState* find_stream(std::int64_t id) {
    auto found = streams.find(id);
    return found == streams.end() ? nullptr : &found->second;
  }

  // Applies `change` to the stream, keeping the total of held bytes in step.
  template <typename Change>
  void change_held(StreamState& stream, Change change) {
    const std::uint64_t before = stream.held();
    change();
    held_bytes = held_bytes - before + stream.held();
  }

  // A peer's stream that is forgotten gives the peer room for another: the limit the parameters
  // set is one of streams open at once, not of streams over the connection's life.
  void forget_if_done(std::int64_t id) {
    auto found = streams.find(id);
    if (found == streams.end() || !found->second.forgettable()) return;
    held_bytes -= found->second.held();
    streams.erase(found);
    if (ngtcp2_conn_is_local_stream(conn, id) == 0 && ngtcp2_is_bidi_stream(id) != 0) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      schedule_flush();
    }
  }

  void list_for_sending(std::int64_t id, StreamState& stream) {
    if (stream.listed || !stream.has_unsent()) return;
    stream.listed = true;
    sending.push_back(id);
  }

  // The next stream in turn with something to send that flow control has not stopped in this
  // turn, moved to the back of the list; nullptr when there is none.
  StreamState* next_sender(std::int64_t& id) {
    for (std::size_t left = sending.size(); left > 0; --left) {
      const std::int64_t candidate = sending.front();
      sending.pop_front();
      StreamState* stream = find_stream(candidate);
      if (stream == nullptr) continue;
      if (!stream->has_unsent()) {
        stream->listed = false;
        continue;
      }
      sending.push_back(candidate);
      if (stream->blocked_turn == turn) continue;
      id = candidate;
      return stream;
    }
    return nullptr;
  }

  // ----- driving the library -------------------------------------------------------------

  void fail(ErrorSource why) {
    if (!failure) failure = std::move(why);
    end();
  }

  // Fails the connection and tells the peer (an internal error), so that it does not wait for
  // the idle time-out.
  void fail_with_close(ErrorSource why) {
    if (failure) return;
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_INTERNAL_ERROR, nullptr, 0);
    write_close(ccerr);
    fail(std::move(why));
  }

  // The completion of a coroutine that drives the connection: one that threw fails the
  // connection instead of ending silently.
  static auto fail_on_exception(std::shared_ptr<QuicConnection> connection) {
    return [connection = std::move(connection)](std::exception_ptr thrown) {
      if (thrown) connection->state_->fail_with_close(task_failure(thrown));
    };
  }

  // Stops everything: no more packets, every wait wakes, the endpoint closes (client) or the
  // listener forgets the connection.
  void end() {
    if (!failure) failure = ErrorSource("QUIC connection closed");
    expiry.cancel();
    changed.notify();
    if (owns_socket) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
    if (on_ended) {
      auto ended = std::move(on_ended);
      on_ended = nullptr;
      ended(*owner);
    }
  }

  void record_peer_close() {
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    QuicCloseInfo info;
    info.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    info.code = ccerr.error_code;
    if (ccerr.reason != nullptr) info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    peer_closed = info;
  }

  void on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
    if (failure) return;
    ngtcp2_path_storage incoming;
    ngtcp2_path_storage_zero(&incoming);
    const auto local = path.path.local;
    std::memcpy(&incoming.local_addrbuf, local.addr, local.addrlen);
    incoming.path.local.addrlen = local.addrlen;
    set_address(incoming.path.remote, incoming.remote_addrbuf, from);
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn, &incoming.path, &info, data, len, now_ts());
    if (rv != 0) {
      if (rv == NGTCP2_ERR_DRAINING) {
        record_peer_close();
        fail(peer_close_error());
        return;
      }
      if (rv == NGTCP2_ERR_DROP_CONN) {
        fail(library_error("QUIC connection dropped", rv));
        return;
      }
      if (rv == NGTCP2_ERR_CRYPTO) {
        const auto alert = ngtcp2_conn_get_tls_alert(conn);
        send_close_for_error(rv);
        fail(ErrorSource("TLS handshake failed",
                         ErrorSource(gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)) != nullptr
                                         ? std::string(gnutls_alert_get_name(
                                               static_cast<gnutls_alert_description_t>(alert)))
                                         : "alert " + std::to_string(alert))));
        return;
      }
      send_close_for_error(rv);
      fail(library_error("QUIC packet refused", rv));
      return;
    }
  }

  ErrorSource peer_close_error() const {
    const auto& info = *peer_closed;
    std::string text = std::string("peer closed the connection with ") + (info.application ? "application" : "transport") +
                       " code " + std::to_string(info.code);
    if (!info.reason.empty()) text += " (" + info.reason + ")";
    return ErrorSource(text);
  }

  void send_close_for_error(int liberr) {
    ngtcp2_connection_close_error ccerr{};
    if (liberr == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    write_close(ccerr);
  }

  void write_close(const ngtcp2_connection_close_error& ccerr) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &info, packet.data(), packet.size(), &ccerr,
                                                      now_ts());
    if (n > 0) send_packet(packet.data(), static_cast<std::size_t>(n));
  }

  void on_expiry() {
    if (failure) return;
    const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
    if (rv != 0) {
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        fail(ErrorSource("QUIC idle time-out"));
      } else {
        send_close_for_error(rv);
        fail(library_error("QUIC timer", rv));
      }
      return;
    }
    flush();
  }

  // Plans the timer for the library's next expiry; a wait already planned for that moment stays.
  void arm_timer(const std::shared_ptr<QuicConnection>& self) {
    if (failure) return;
    const ngtcp2_tstamp at = ngtcp2_conn_get_expiry(conn);
    if (at == timer_at) return;
    timer_at = at;
    if (at == UINT64_MAX) {
      expiry.cancel();
      return;
    }
    expiry.expires_at(time_of(at));
    expiry.async_wait([self, at](boost::system::error_code ec) {
      auto& state = *self->state_;
      if (ec || state.timer_at != at) return;
      state.timer_at = UINT64_MAX;
      state.on_expiry();
    });
  }

  void schedule_flush() {
    if (flush_posted || failure) return;
    flush_posted = true;
    asio::post(strand, [self = owner->shared_from_this()] {
      self->state_->flush_posted = false;
      self->state_->flush();
    });
  }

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
  void send_packet(const std::uint8_t* data, std::size_t len) {
    if (send_queue.empty()) {
      boost::system::error_code ec;
      socket->send_to(asio::buffer(data, len), remote, 0, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return;  // sent, or lost like any datagram
    }
    if (send_queue.size() >= QUIC_SEND_QUEUE_PACKETS) return;  // the library retransmits what was lost
    send_queue.emplace_back(data, data + len);
    arm_send_wait();
  }

  // The turn's packets in one system call while the socket takes them; what it refuses waits in
  // the send queue.
  void send_batch() {
    std::size_t sent = 0;
    if (send_queue.empty() && batch_count > 0) {
      std::array<std::span<const std::uint8_t>, PACKETS_PER_TURN> packets{};
      for (std::size_t i = 0; i < batch_count; ++i) packets[i] = {batch[i].data(), batch_sizes[i]};
      sent = platform::send_datagrams(socket->native_handle(), std::span(packets).first(batch_count), remote);
    }
    for (std::size_t i = sent; i < batch_count; ++i) {
      if (send_queue.size() >= QUIC_SEND_QUEUE_PACKETS) break;  // the library retransmits what was lost
      send_queue.emplace_back(batch[i].data(), batch[i].data() + batch_sizes[i]);
    }
    if (sent < batch_count) arm_send_wait();
    batch_count = 0;
  }

  void arm_send_wait() {
    if (send_wait_armed) return;
    send_wait_armed = true;
    socket->async_wait(udp::socket::wait_write, [self = owner->shared_from_this()](boost::system::error_code ec) {
      auto& state = *self->state_;
      state.send_wait_armed = false;
      if (ec) return;
      while (!state.send_queue.empty()) {
        boost::system::error_code send_ec;
        state.socket->send_to(asio::buffer(state.send_queue.front()), state.remote, 0, send_ec);
        if (send_ec == asio::error::would_block || send_ec == asio::error::try_again) break;
        state.send_queue.pop_front();
      }
      if (!state.send_queue.empty()) {
        state.arm_send_wait();
      } else {
        state.flush();
      }
    });
  }

  // The largest DATAGRAM payload that fits both the peer's frame limit and one packet of the
  // current path.
  std::optional<std::size_t> max_datagram_payload() const {
    if (conn == nullptr) return std::nullopt;
    const auto* params = ngtcp2_conn_get_remote_transport_params(conn);
    if (params == nullptr || params->max_datagram_frame_size <= DATAGRAM_FRAME_OVERHEAD) return std::nullopt;
    const std::size_t by_peer = params->max_datagram_frame_size - DATAGRAM_FRAME_OVERHEAD;
    const std::size_t path = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), MAX_PACKET);
    if (path <= DATAGRAM_OVERHEAD) return std::nullopt;
    return std::min(by_peer, path - DATAGRAM_OVERHEAD);
  }

  // One packet with the first queued DATAGRAM (and whatever else the library adds): the packet's
  // size (0: congestion, nothing now; -1: the connection failed). A DATAGRAM the library can never
  // send (larger than the peer or the path takes) is dropped as lost.
  ngtcp2_ssize write_datagram(ngtcp2_tstamp ts) {
    auto& payload = datagrams_out.front();
    ngtcp2_vec vec{payload.data(), payload.size()};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    int accepted = 0;
    auto& out = batch[batch_count];
    const auto n = ngtcp2_conn_writev_datagram(conn, &ps.path, &info, out.data(), out.size(), &accepted,
                                               NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &vec, 1, ts);
    const auto limit = max_datagram_payload();
    const bool too_large = n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE ||
                           (n > 0 && accepted == 0 && (!limit || payload.size() > *limit));
    if (accepted != 0 || too_large) {
      if (too_large) ++datagram_counters.send_refused;
      datagrams_out_bytes -= payload.size();
      datagrams_out.pop_front();
      changed.notify();
    }
    if (n < 0 && !too_large) {
      send_batch();
      send_close_for_error(static_cast<int>(n));
      fail(library_error("QUIC DATAGRAM write", static_cast<int>(n)));
      return -1;
    }
    if (n > 0) batch_sizes[batch_count++] = static_cast<std::size_t>(n);
    // A refusal produced no packet but the next DATAGRAM may still fit.
    return too_large && n <= 0 ? 1 : n;
  }

  // Produces every packet the library has for now (acknowledgements, stream data, retransmissions)
  // and plans the timer. Stops for the turn after PACKETS_PER_TURN packets, or while the send queue
  // is full.
  void flush() {
    if (failure) return;
    const ngtcp2_tstamp ts = now_ts();
    ++turn;
    int packets = 0;
    for (; packets < PACKETS_PER_TURN; ++packets) {
      if (send_queue.size() >= QUIC_SEND_QUEUE_PACKETS / 2) break;
      if (!datagrams_out.empty()) {
        const auto written = write_datagram(ts);
        if (written < 0) return;
        if (written == 0) break;
        continue;
      }
      std::int64_t stream_id = -1;
      StreamState* stream = next_sender(stream_id);
      std::array<ngtcp2_vec, MAX_WRITE_VECS> vecs{};
      std::size_t vec_count = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      if (stream != nullptr) {
        bool covers_rest = true;
        stream->unacked.visit(static_cast<std::size_t>(stream->sent - stream->unacked_offset),
                              [&](std::span<std::uint8_t> piece) {
                                if (vec_count == vecs.size()) {
                                  covers_rest = false;
                                  return false;
                                }
                                vecs[vec_count++] = {piece.data(), piece.size()};
                                return true;
                              });
        // FIN rides with the last bytes once they all fit in this call.
        if (stream->fin_queued && covers_rest) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info info{};
      ngtcp2_ssize consumed = -1;
      auto& out = batch[batch_count];
      const auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &info, out.data(), out.size(), &consumed, flags,
                                               stream_id, vecs.data(), vec_count, ts);
      // The library's callbacks may have forgotten the stream meanwhile.
      if (stream != nullptr) stream = find_stream(stream_id);
      if (n < 0) {
        if (stream != nullptr && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                                  n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
          stream->blocked_turn = turn;
          continue;
        }
        send_batch();
        send_close_for_error(static_cast<int>(n));
        fail(library_error("QUIC packet write", static_cast<int>(n)));
        return;
      }
      if (stream != nullptr && consumed >= 0) {
        stream->sent += static_cast<std::uint64_t>(consumed);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && stream->sent == stream->queued) stream->fin_sent = true;
        if (consumed > 0) changed.notify();
      }
      if (n == 0) {
        // Nothing more now: congestion, pacing, or the stream waits for credit.
        if (stream != nullptr && consumed < 0) {
          stream->blocked_turn = turn;
          continue;
        }
        break;
      }
      batch_sizes[batch_count++] = static_cast<std::size_t>(n);
    }
    send_batch();
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    arm_timer(owner->shared_from_this());
    if (packets >= PACKETS_PER_TURN) schedule_flush();
  }
};

// ----- connection -------------------------------------------------------------------------------

QuicConnection::QuicConnection(std::unique_ptr<QuicConnectionState> state) : state_(std::move(state)) {
  state_->owner = this;
}

QuicConnection::~QuicConnection() = default;

QuicConnection::executor_type QuicConnection::get_executor() const { return state_->strand; }

namespace {

}  // namespace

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
  std::shared_ptr<QuicConnection> connection(new QuicConnection(std::move(state)));

  s.credentials = tls.credentials;
  if (auto attached = s.attach_tls(false, tls.alpn); !attached) return unexpected(attached.error());
  boost::system::error_code not_an_address;
  asio::ip::make_address(tls.server_name, not_an_address);
  if (not_an_address) {
    if (const int rv = gnutls_server_name_set(s.tls, GNUTLS_NAME_DNS, tls.server_name.data(), tls.server_name.size());
        rv != 0) {
      return unexpected(gnutls_failure("server name", rv));
    }
  }
  // GnuTLS keeps the pointer for the session's life.
  s.server_name = tls.server_name;
  gnutls_session_set_verify_cert(s.tls, s.server_name.c_str(), 0);

  boost::system::error_code ec;
  const auto local = shared_socket->local_endpoint(ec);
  if (ec) return unexpected(ErrorSource::from_error_code(ec));
  ngtcp2_path_storage_zero(&s.path);
  set_address(s.path.path.local, s.path.local_addrbuf, local);
  set_address(s.path.path.remote, s.path.remote_addrbuf, server);

  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  random_cid(dcid, CID_LEN);
  random_cid(scid, CID_LEN);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  apply(client_transport_parameters(), params, settings);
  const ngtcp2_callbacks callbacks = QuicConnectionState::callbacks(false);
  if (const int rv = ngtcp2_conn_client_new(&s.conn, &dcid, &scid, &s.path.path, NGTCP2_PROTO_VER_V1, &callbacks,
                                            &settings, &params, nullptr, &s);
      rv != 0) {
    return unexpected(library_error("QUIC connection", rv));
  }
  ngtcp2_conn_set_tls_native_handle(s.conn, s.tls);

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
  if (gnutls_alpn_get_selected_protocol(state_->tls, &selected) != 0 || selected.data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

bool QuicConnection::peer_accepts_datagrams() const { return peer_parameters().max_datagram_frame_size > 0; }

QuicTransportParameters QuicConnection::peer_parameters() const {
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(state_->conn);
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
    const int rv = ngtcp2_conn_open_bidi_stream(s.conn, &id, nullptr);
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
        ngtcp2_conn_extend_max_stream_offset(s.conn, id, n);
        ngtcp2_conn_extend_max_offset(s.conn, n);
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

bool QuicConnection::is_server() const { return ngtcp2_conn_is_server(state_->conn) != 0; }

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
  ngtcp2_conn_shutdown_stream(s.conn, id, code);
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
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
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

// ----- listener -----------------------------------------------------------------------------

struct QuicListener::Impl {
  asio::any_io_executor strand;
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<QuicCredentials> credentials;
  std::vector<std::string> alpn;
  QuicTransportParameters parameters;
  ConnectionHandler on_connection;
  // Every connection ID a connection answers to (its own IDs and the client's first one).
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>> by_cid;
  // Connections that took packets in the current receive turn.
  std::vector<std::shared_ptr<QuicConnection>> touched;
  bool stopped = false;

  // Stops receiving and ends every connection: quietly on a stop, with a close to each peer on a
  // failure.
  void end_all(const std::optional<ErrorSource>& failure) {
    if (stopped) return;
    stopped = true;
    auto connections = std::move(by_cid);
    by_cid.clear();
    for (auto& [cid, connection] : connections) {
      auto& state = *connection->state_;
      state.on_cid = nullptr;
      state.on_ended = nullptr;
      if (failure) {
        state.fail_with_close(*failure);
      } else {
        state.end();
      }
    }
    boost::system::error_code ignored;
    socket->close(ignored);
  }

  void forget(QuicConnection& connection) {
    for (auto it = by_cid.begin(); it != by_cid.end();) {
      it = it->second.get() == &connection ? by_cid.erase(it) : std::next(it);
    }
  }

  void deliver(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
    ngtcp2_version_cid version_cid{};
    if (ngtcp2_pkt_decode_version_cid(&version_cid, data, len, CID_LEN) != 0) return;
    const auto known = by_cid.find(cid_key(version_cid.dcid, version_cid.dcidlen));
    if (known != by_cid.end()) {
      auto connection = known->second;  // the packet may end it
      connection->state_->on_packet(data, len, from);
      if (std::find(touched.begin(), touched.end(), connection) == touched.end()) touched.push_back(connection);
      return;
    }
    accept(data, len, from);
  }

  void accept(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, data, len) != 0) return;
    auto state = std::make_unique<QuicConnectionState>(strand, socket);
    auto& s = *state;
    s.remote = from;
    s.credentials = credentials;
    std::shared_ptr<QuicConnection> connection(new QuicConnection(std::move(state)));
    if (!s.attach_tls(true, alpn)) return;

    boost::system::error_code ec;
    const auto local = socket->local_endpoint(ec);
    if (ec) return;
    ngtcp2_path_storage_zero(&s.path);
    set_address(s.path.path.local, s.path.local_addrbuf, local);
    set_address(s.path.path.remote, s.path.remote_addrbuf, from);

    ngtcp2_cid scid;
    random_cid(scid, CID_LEN);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    apply(parameters, params, settings);
    params.original_dcid = header.dcid;
    params.stateless_reset_token_present = 1;
    fill_random(params.stateless_reset_token, sizeof params.stateless_reset_token);
    const ngtcp2_callbacks callbacks = QuicConnectionState::callbacks(true);
    if (ngtcp2_conn_server_new(&s.conn, &header.scid, &scid, &s.path.path, header.version, &callbacks, &settings,
                               &params, nullptr, &s) != 0) {
      return;
    }
    ngtcp2_conn_set_tls_native_handle(s.conn, s.tls);

    std::weak_ptr<QuicConnection> weak = connection;
    s.on_cid = [this, weak](const ngtcp2_cid& cid, bool add) {
      if (add) {
        if (auto live = weak.lock()) by_cid[cid_key(cid.data, cid.datalen)] = live;
      } else {
        by_cid.erase(cid_key(cid.data, cid.datalen));
      }
    };
    s.on_ended = [this](QuicConnection& ended) { forget(ended); };
    by_cid[cid_key(header.dcid.data, header.dcid.datalen)] = connection;
    by_cid[cid_key(scid.data, scid.datalen)] = connection;

    asio::co_spawn(strand, hand_over(connection, on_connection), QuicConnectionState::fail_on_exception(connection));
    s.on_packet(data, len, from);
    touched.push_back(connection);
  }

  static asio::awaitable<void> hand_over(std::shared_ptr<QuicConnection> connection, ConnectionHandler handler) {
    auto done = co_await connection->handshake();
    if (done) handler(std::move(connection));
  }
};

QuicListener::QuicListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicListener::~QuicListener() = default;

Result<std::shared_ptr<QuicListener>, ErrorSource> QuicListener::create(asio::any_io_executor strand,
                                                                        udp::endpoint bind,
                                                                        std::shared_ptr<QuicCredentials> credentials,
                                                                        std::vector<std::string> alpn,
                                                                        ConnectionHandler on_connection,
                                                                        QuicTransportParameters parameters) {
  auto impl = std::make_unique<Impl>();
  impl->parameters = parameters;
  impl->strand = strand;
  impl->socket = std::make_shared<udp::socket>(strand);
  boost::system::error_code ec;
  impl->socket->open(bind.protocol(), ec);
  if (!ec && bind.address().is_v6()) impl->socket->set_option(asio::ip::v6_only(true), ec);
  if (!ec) impl->socket->bind(bind, ec);
  if (!ec) impl->socket->non_blocking(true, ec);
  if (!ec) enlarge_buffers(*impl->socket);
  if (ec) return unexpected(ErrorSource("QUIC listener " + bind.address().to_string(), ErrorSource::from_error_code(ec)));
  impl->credentials = std::move(credentials);
  impl->alpn = std::move(alpn);
  impl->on_connection = std::move(on_connection);
  return std::shared_ptr<QuicListener>(new QuicListener(std::move(impl)));
}

udp::endpoint QuicListener::local_endpoint() const {
  boost::system::error_code ec;
  return impl_->socket->local_endpoint(ec);
}

void QuicListener::start() {
  // A receive loop that threw ends every connection, each telling its peer, instead of leaving
  // them to idle out.
  asio::co_spawn(impl_->strand, receive_loop(shared_from_this()), [self = shared_from_this()](std::exception_ptr thrown) {
    if (thrown) self->impl_->end_all(task_failure(thrown));
  });
}

asio::awaitable<void> QuicListener::receive_loop(std::shared_ptr<QuicListener> self) {
  std::vector<std::uint8_t> buffer(RECEIVE_BUFFER);
  udp::endpoint from;
  auto& impl = *self->impl_;
  while (!impl.stopped) {
    auto [ec, n] = co_await impl.socket->async_receive_from(asio::buffer(buffer), from, as_tuple);
    if (impl.stopped || ec == asio::error::operation_aborted) break;
    if (ec) continue;
    impl.deliver(buffer.data(), n, from);
    QuicConnectionState::drain(*impl.socket, buffer, [&impl](const std::uint8_t* data, std::size_t len,
                                                             const udp::endpoint& sender) {
      impl.deliver(data, len, sender);
    });
    // Each connection the batch reached answers it at once.
    auto touched = std::move(impl.touched);
    impl.touched.clear();
    for (auto& connection : touched) connection->state_->flush();
  }
}

void QuicListener::stop() {
  asio::post(impl_->strand, [self = shared_from_this()] { self->impl_->end_all(std::nullopt); });
}

}  // namespace zav::transport
