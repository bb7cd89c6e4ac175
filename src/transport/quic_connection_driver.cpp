// The connection driver: the library's callbacks, TLS set-up, receiving and producing packets,
// the timer, and the streams' send list.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "platform/datagram_batch.h"
#include "transport/quic_connection_state.h"

namespace zav::transport {

using Clock = std::chrono::steady_clock;

namespace {

constexpr char PRIORITY[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
// The buffer pieces one write call can describe. A stream with more pieces left sends these first,
// and flush() holds its FIN back.
constexpr std::size_t MAX_WRITE_VECS = 16;
// Packets a stream with data takes in a row before the next one's turn: served one packet each,
// many streams on a lossy path all wait on their holes at once (measured: about 0.85 of the
// throughput of 16-packet turns at 1 % loss), while a new stream waits at most this many packets
// behind each busy one.
constexpr int QUANTUM_PACKETS = 16;
// What a DATAGRAM needs besides its payload in a packet: a short header (1 byte, a connection ID
// of at most 20, a packet number of at most 4), the AEAD tag (16) and the frame's type and length
// (1 + at most 8).
constexpr std::size_t DATAGRAM_OVERHEAD = 1 + 20 + 4 + 16 + 1 + 8;
// The peer's limit counts the whole frame, so type and length come off it: a limit of 65535 leaves
// 65526 bytes of payload.
constexpr std::size_t DATAGRAM_FRAME_OVERHEAD = 1 + 8;

// The library's time is the steady clock in nanoseconds. time_of() turns its expiry back into the
// same clock, so both must keep using Clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point time_of(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

void fill_random(std::uint8_t* dest, std::size_t len) {
  // The library asks for bytes it cannot do without; a failing source leaves them as they are,
  // which gnutls_rnd never does in practice.
  if (quic().gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) std::memset(dest, 0, len);
}

void rand_callback(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }

void random_cid(ngtcp2_cid& cid, std::size_t len) {
  cid.datalen = len;
  fill_random(cid.data, len);
}

// The address points into `storage`, so the storage must stay in place for as long as `addr` is
// used.
void set_address(ngtcp2_addr& addr, ngtcp2_sockaddr_union& storage, const udp::endpoint& endpoint) {
  std::memcpy(&storage, endpoint.data(), endpoint.size());
  addr.addr = &storage.sa;
  addr.addrlen = static_cast<ngtcp2_socklen>(endpoint.size());
}

// The stream window is set for all three kinds of stream, because the library keeps a separate
// limit for streams we open, streams the peer opens and unidirectional ones.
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

}  // namespace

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
  // Rethrowing is the only way to get at the exception's type and text, so `thrown` must not be
  // null.
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return ErrorSource("QUIC connection task failed", ErrorSource(e.what()));
  } catch (...) {
    return ErrorSource("QUIC connection task failed");
  }
}

ErrorSource library_error(std::string what, int liberr) {
  return ErrorSource(std::move(what), ErrorSource(quic().ngtcp2_strerror(liberr)));
}

ErrorSource gnutls_failure(std::string what, int error) {
  return ErrorSource(std::move(what), ErrorSource(quic().gnutls_strerror(error)));
}

// Like the other callbacks here, this runs inside a call into the library: it only updates state,
// wakes the waiting coroutines and returns 0 to let the library go on.
int QuicConnectionState::on_handshake_completed(ngtcp2_conn*, void* user_data) {
  auto& self = of(user_data);
  self.handshake_done = true;
  self.changed.notify();
  return 0;
}

// Appends the bytes for read_some to take. No flow-control credit is returned here, so a slow
// reader holds the peer back. A failed append makes the library's read call fail, and on_packet
// then closes the connection.
int QuicConnectionState::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                             const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
  auto& self = of(user_data);
  auto* stream = self.find_stream(stream_id);
  if (stream == nullptr) return 0;  // forgotten: nobody reads it any more
  if (!stream->received.append({data, datalen})) return NGTCP2_ERR_CALLBACK_FAILURE;
  // Checked after the append, since the last bytes and the FIN can come together, and a FIN can
  // also come with no bytes.
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) stream->fin_received = true;
  self.changed.notify();
  return 0;
}

// Frees sent bytes once the peer has them. With unacked_offset 1000, an acknowledgement of 500
// bytes at offset 1000 moves `acked` to 1500 and drops 500 bytes from the front of `unacked`.
int QuicConnectionState::on_acked_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                              std::uint64_t datalen, void* user_data, void*) {
  auto& self = of(user_data);
  auto* stream = self.find_stream(stream_id);
  if (stream == nullptr) return 0;
  // What a stream holds counts towards held_bytes, so changes to the fields behind it go through
  // change_held; forget_if_done later subtracts held() and relies on the two agreeing.
  self.change_held(*stream, [&] { stream->acked = std::max(stream->acked, offset + datalen); });
  if (stream->acked > stream->unacked_offset) {
    stream->unacked.drop(static_cast<std::size_t>(stream->acked - stream->unacked_offset));
    stream->unacked_offset = stream->acked;
  }
  self.changed.notify();
  return 0;
}

// Runs for streams the peer opens. The state must exist before the stream's first data arrives,
// because on_recv_stream_data discards data for unknown streams.
int QuicConnectionState::on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  auto& self = of(user_data);
  self.streams.try_emplace(stream_id);
  self.accepted.push_back(stream_id);
  self.changed.notify();
  return 0;
}

int QuicConnectionState::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                                         void* user_data, void*) {
  auto& self = of(user_data);
  if (auto* stream = self.find_stream(stream_id)) {
    self.change_held(*stream, [&] {
      stream->closed = true;
      // A stream that closed without the peer's FIN was cut short, so it counts as reset and not
      // as a regular end.
      if (!stream->fin_received) stream->reset = true;
    });
    stream->unacked.clear();  // the library holds no pointer into it any more
    // This may erase the stream, so `stream` must not be used after it.
    self.forget_if_done(stream_id);
  }
  self.changed.notify();
  return 0;
}

int QuicConnectionState::on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t,
                                         void* user_data, void*) {
  auto& self = of(user_data);
  if (auto* stream = self.find_stream(stream_id)) self.change_held(*stream, [&] { stream->reset = true; });
  self.changed.notify();
  return 0;
}

// Keeps whole payloads up to the byte limit: with 262000 bytes waiting, one of 144 bytes still
// fits and one of 145 is dropped. Dropping returns 0, because a lost DATAGRAM must not fail the
// connection.
int QuicConnectionState::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t datalen,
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

// The peer raised its limit on our bidirectional streams; a coroutine waiting to open one can try
// again.
int QuicConnectionState::on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
  of(user_data).changed.notify();
  return 0;
}

int QuicConnectionState::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
  // The flush is posted and not run here, because the library must not be asked to write packets
  // from inside one of its own callbacks.
  of(user_data).schedule_flush();
  return 0;
}

// Supplies an ID and its reset token, and reports the ID through on_cid with true;
// on_remove_connection_id reports it with false. Whoever routes packets by ID needs both calls to
// stay in step with the library.
int QuicConnectionState::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                                  std::size_t cidlen, void* user_data) {
  auto& self = of(user_data);
  random_cid(*cid, cidlen);
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (self.on_cid) self.on_cid(*cid, true);
  return 0;
}

int QuicConnectionState::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto& self = of(user_data);
  if (self.on_cid) self.on_cid(*cid, false);
  return 0;
}

// The cryptographic steps go straight to the library's GnuTLS helper and the rest to this class.
// The two roles differ only in how the first packet's keys are set up and in Retry, which only a
// client receives.
ngtcp2_callbacks QuicConnectionState::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = quic().ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = quic().ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = quic().ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = quic().ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = quic().ngtcp2_crypto_encrypt_cb;
  cb.decrypt = quic().ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = quic().ngtcp2_crypto_hp_mask_cb;
  cb.update_key = quic().ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = quic().ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = quic().ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = quic().ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = quic().ngtcp2_crypto_version_negotiation_cb;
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

// Must succeed before start_library, which hands `tls` to the new connection. The first step that
// fails ends the set-up with its own error.
Result<void, ErrorSource> QuicConnectionState::attach_tls(bool server, const std::vector<std::string>& alpn) {
  if (const int rv = quic().gnutls_init(&tls, server ? GNUTLS_SERVER : GNUTLS_CLIENT); rv != 0) {
    return unexpected(gnutls_failure("TLS session", rv));
  }
  if (const int rv = quic().gnutls_priority_set_direct(tls, PRIORITY, nullptr); rv != 0) {
    return unexpected(gnutls_failure("TLS priority", rv));
  }
  const int configured = server ? quic().ngtcp2_crypto_gnutls_configure_server_session(tls)
                                : quic().ngtcp2_crypto_gnutls_configure_client_session(tls);
  if (configured != 0) return unexpected(ErrorSource("the QUIC library refused the TLS session"));
  // The helper finds the connection from the TLS session through this reference. It holds the
  // address of this object and is itself a member, so the state must not move while the session
  // lives.
  conn_ref = {get_conn, this};
  quic().gnutls_session_set_ptr(tls, &conn_ref);
  if (const int rv = quic().gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, credentials->native()); rv != 0) {
    return unexpected(gnutls_failure("TLS credentials", rv));
  }
  // With an empty list no protocols are set at all, so none is negotiated and none is demanded.
  if (!alpn.empty()) {
    std::vector<gnutls_datum_t> protocols;
    for (const auto& name : alpn) {
      protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                           static_cast<unsigned>(name.size())});
    }
    // A server without a common protocol refuses the handshake.
    const int rv = quic().gnutls_alpn_set_protocols(tls, protocols.data(), static_cast<unsigned>(protocols.size()),
                                             server ? GNUTLS_ALPN_MANDATORY : 0);
    if (rv != 0) return unexpected(gnutls_failure("TLS application protocols", rv));
  }
  exporter.emplace(tls);
  return {};
}

// Creates the library's connection: a server's when `client_initial` is given, a client's when it
// is null. Returns our own connection ID, under which the peer's packets will arrive. The socket
// must already be bound, as its local address becomes part of the path.
Result<ngtcp2_cid, ErrorSource> QuicConnectionState::start_library(const QuicTransportParameters& ours,
                                                                   const ngtcp2_pkt_hd* client_initial) {
  boost::system::error_code ec;
  const auto local = socket->local_endpoint(ec);
  if (ec) return unexpected(ErrorSource::from_error_code(ec));
  quic().ngtcp2_path_storage_zero(&path);
  set_address(path.path.local, path.local_addrbuf, local);
  set_address(path.path.remote, path.remote_addrbuf, remote);
  ngtcp2_cid scid;
  random_cid(scid, CID_LEN);
  ngtcp2_settings settings;
  quic().ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  ngtcp2_transport_params params;
  quic().ngtcp2_transport_params_default(&params);
  apply(ours, params, settings);
  const bool server = client_initial != nullptr;
  const ngtcp2_callbacks library_callbacks = callbacks(server);
  int rv = 0;
  if (server) {
    // The server has to echo the destination ID of the client's first packet in its transport
    // parameters; the client checks it and refuses the handshake if it differs.
    params.original_dcid = client_initial->dcid;
    params.stateless_reset_token_present = 1;
    fill_random(params.stateless_reset_token, sizeof params.stateless_reset_token);
    // The client's source ID becomes the destination ID of our packets.
    rv = quic().ngtcp2_conn_server_new(&conn, &client_initial->scid, &scid, &path.path, client_initial->version,
                                &library_callbacks, &settings, &params, nullptr, this);
  } else {
    // A client does not know the server's ID yet and starts with a random one; the server's own
    // replaces it during the handshake.
    ngtcp2_cid dcid;
    random_cid(dcid, CID_LEN);
    rv = quic().ngtcp2_conn_client_new(&conn, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1, &library_callbacks, &settings,
                                &params, nullptr, this);
  }
  if (rv != 0) return unexpected(library_error("QUIC connection", rv));
  quic().ngtcp2_conn_set_tls_native_handle(conn, tls);
  return scid;
}

StreamState* QuicConnectionState::find_stream(std::int64_t id) {
  auto found = streams.find(id);
  return found == streams.end() ? nullptr : &found->second;
}

// Drops a stream's state once nothing needs it; before that, or for an unknown ID, it does
// nothing. An entry left in `sending` is harmless, since next_sender skips IDs it cannot find.
void QuicConnectionState::forget_if_done(std::int64_t id) {
  auto found = streams.find(id);
  if (found == streams.end() || !found->second.forgettable()) return;
  held_bytes -= found->second.held();
  streams.erase(found);
  // Only a bidirectional stream of the peer's gives back a slot. The flush carries the raised
  // limit to the peer, which might otherwise wait for it.
  if (quic().ngtcp2_conn_is_local_stream(conn, id) == 0 && quic().ngtcp2_is_bidi_stream(id) != 0) {
    quic().ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    schedule_flush();
  }
}

// `listed` keeps a stream in `sending` at most once however often it is called; a second entry
// would give the stream extra turns.
void QuicConnectionState::list_for_sending(std::int64_t id, StreamState& stream) {
  if (stream.listed || !stream.has_unsent()) return;
  stream.listed = true;
  sending.push_back(id);
}

// Round robin in runs of packets. With A and B listed, A is picked from the front and moved to the
// back, where the next 15 calls find it; the call after those takes B from the front. Returns null
// when no stream can send now.
StreamState* QuicConnectionState::next_sender(std::int64_t& id) {
  if (!sending.empty() && served_in_row < QUANTUM_PACKETS) {
    StreamState* last = find_stream(sending.back());
    if (last != nullptr && last->has_unsent() && last->blocked_turn != turn) {
      ++served_in_row;
      id = sending.back();
      return last;
    }
  }
  served_in_row = 1;
  // Looks at each entry once at most: streams go back to the end of the list, so looping until it
  // is empty would never finish while all are blocked.
  for (std::size_t left = sending.size(); left > 0; --left) {
    const std::int64_t candidate = sending.front();
    sending.pop_front();
    StreamState* stream = find_stream(candidate);
    if (stream == nullptr) continue;
    if (!stream->has_unsent()) {
      // Cleared along with the removal, so that list_for_sending can add the stream again when
      // more is written.
      stream->listed = false;
      continue;
    }
    sending.push_back(candidate);
    // Blocked streams keep their place in the list; the next flush has a new turn number and tries
    // them again.
    if (stream->blocked_turn == turn) continue;
    id = candidate;
    return stream;
  }
  return nullptr;
}

// The first failure is kept, since later ones are usually its consequences.
void QuicConnectionState::fail(ErrorSource why) {
  if (!failure) failure = std::move(why);
  end();
}

void QuicConnectionState::fail_with_close(ErrorSource why) {
  if (failure) return;
  ngtcp2_connection_close_error ccerr{};
  quic().ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_INTERNAL_ERROR, nullptr, 0);
  // The close packet has to leave before fail(), because end() closes a socket this connection
  // owns.
  write_close(ccerr);
  fail(std::move(why));
}

// `failure` is set even for an ordinary close, because the rest of the driver reads it as "the
// connection has ended" and does nothing more once it is there.
void QuicConnectionState::end() {
  if (!failure) failure = ErrorSource("QUIC connection closed");
  expiry.cancel();
  changed.notify();
  // A connection that does not own its socket leaves it open, as others may share it.
  if (owns_socket) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  if (on_ended) {
    // Moved out and cleared before the call, so the handler runs once even if it leads back into
    // end().
    auto ended = std::move(on_ended);
    on_ended = nullptr;
    ended(*owner);
  }
}

void QuicConnectionState::record_peer_close() {
  ngtcp2_connection_close_error ccerr{};
  quic().ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  QuicCloseInfo info;
  info.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
  info.code = ccerr.error_code;
  if (ccerr.reason != nullptr) info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  peer_closed = info;
}

// Feeds one UDP packet to the library, which runs the callbacks above for what it contains.
// Success sends nothing: acknowledgements and replies wait for a flush(). Each error ends the
// connection, and they differ in whether the peer is told.
void QuicConnectionState::on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  if (failure) return;
  ngtcp2_path_storage incoming;
  quic().ngtcp2_path_storage_zero(&incoming);
  const auto local = path.path.local;
  std::memcpy(&incoming.local_addrbuf, local.addr, local.addrlen);
  incoming.path.local.addrlen = local.addrlen;
  set_address(incoming.path.remote, incoming.remote_addrbuf, from);
  ngtcp2_pkt_info info{};
  const int rv = quic().ngtcp2_conn_read_pkt(conn, &incoming.path, &info, data, len, now_ts());
  if (rv != 0) {
    // The peer has closed the connection, and QUIC forbids answering in this state. The close is
    // recorded first because peer_close_error() reads it.
    if (rv == NGTCP2_ERR_DRAINING) {
      record_peer_close();
      fail(peer_close_error());
      return;
    }
    // The library wants the connection gone without a word to the peer, so no close is sent.
    if (rv == NGTCP2_ERR_DROP_CONN) {
      fail(library_error("QUIC connection dropped", rv));
      return;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
      const auto alert = quic().ngtcp2_conn_get_tls_alert(conn);
      send_close_for_error(rv);
      fail(ErrorSource("TLS handshake failed",
                       ErrorSource(quic().gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)) != nullptr
                                       ? std::string(quic().gnutls_alert_get_name(
                                             static_cast<gnutls_alert_description_t>(alert)))
                                       : "alert " + std::to_string(alert))));
      return;
    }
    send_close_for_error(rv);
    fail(library_error("QUIC packet refused", rv));
    return;
  }
}

// Requires peer_closed to be set. An application close with code 7 and reason "bye" reads "peer
// closed the connection with application code 7 (bye)".
ErrorSource QuicConnectionState::peer_close_error() const {
  const auto& info = *peer_closed;
  std::string text = std::string("peer closed the connection with ") + (info.application ? "application" : "transport") +
                     " code " + std::to_string(info.code);
  if (!info.reason.empty()) text += " (" + info.reason + ")";
  return ErrorSource(text);
}

// A TLS failure is reported by its alert, which QUIC carries as 0x100 plus the alert number: alert
// 40 becomes 0x128. Other library errors are mapped to a transport error code by the library.
void QuicConnectionState::send_close_for_error(int liberr) {
  ngtcp2_connection_close_error ccerr{};
  if (liberr == NGTCP2_ERR_CRYPTO) {
    quic().ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, quic().ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  } else {
    quic().ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  write_close(ccerr);
}

// Writes into `packet` and not into `batch`, whose slots may still hold packets to be sent. When
// the library produces nothing, nothing is sent.
void QuicConnectionState::write_close(const ngtcp2_connection_close_error& ccerr) {
  ngtcp2_path_storage ps;
  quic().ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const auto n = quic().ngtcp2_conn_write_connection_close(conn, &ps.path, &info, packet.data(), packet.size(), &ccerr,
                                                    now_ts());
  if (n > 0) send_packet(packet.data(), static_cast<std::size_t>(n));
}

// Runs the library's due timers, such as loss detection and the idle time-out. The flush sends
// what they call for and arms the timer for the next expiry.
void QuicConnectionState::on_expiry() {
  if (failure) return;
  const int rv = quic().ngtcp2_conn_handle_expiry(conn, now_ts());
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

// Keeps one wait armed for the library's next expiry, where UINT64_MAX means none. The handler
// holds `self`, so the connection lives until the wait ends.
void QuicConnectionState::arm_timer(const std::shared_ptr<QuicConnection>& self) {
  if (failure) return;
  const ngtcp2_tstamp at = quic().ngtcp2_conn_get_expiry(conn);
  if (at == timer_at) return;
  timer_at = at;
  if (at == UINT64_MAX) {
    expiry.cancel();
    return;
  }
  expiry.expires_at(time_of(at));
  expiry.async_wait([self, at](boost::system::error_code ec) {
    auto& state = *self->state_;
    // Moving the timer cancels the old wait, but its handler may already be queued with success.
    // The comparison with timer_at discards such a stale one.
    if (ec || state.timer_at != at) return;
    // Forgets the time that has fired; otherwise arm_timer would take an equal new expiry for one
    // already armed and never wait for it.
    state.timer_at = UINT64_MAX;
    state.on_expiry();
  });
}

// Many requests before the posted handler runs lead to one flush. The flag is cleared before
// flush(), so that flush can post the next one itself.
void QuicConnectionState::schedule_flush() {
  if (flush_posted || failure) return;
  flush_posted = true;
  asio::post(strand, [self = owner->shared_from_this()] {
    self->state_->flush_posted = false;
    self->state_->flush();
  });
}

void QuicConnectionState::send_packet(const std::uint8_t* data, std::size_t len) {
  // Sent directly only when nothing is waiting, so packets do not overtake those queued earlier.
  if (send_queue.empty()) {
    boost::system::error_code ec;
    socket->send_to(asio::buffer(data, len), remote, 0, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) return;  // sent, or lost like any datagram
  }
  if (send_queue.size() >= QUIC_SEND_QUEUE_PACKETS) return;  // the library retransmits what was lost
  send_queue.emplace_back(data, data + len);
  arm_send_wait();
}

// Sends the packets flush() collected and queues what the socket did not take: of 10 packets with
// 6 sent, numbers 6 to 9 are queued and a wait for the socket is armed. If older packets are still
// queued, the whole batch goes behind them.
void QuicConnectionState::send_batch() {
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

// At most one wait is pending. When the socket is writable it empties the queue as far as it can,
// then waits again or, once the queue is empty, calls flush() to resume producing packets.
void QuicConnectionState::arm_send_wait() {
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
      // Reached after a success and after an error other than a full socket; such a packet counts
      // as lost, so it cannot block those behind it.
      state.send_queue.pop_front();
    }
    if (!state.send_queue.empty()) {
      state.arm_send_wait();
    } else {
      state.flush();
    }
  });
}

// With a peer limit of 65535 and 1200-byte packets on the path, the peer allows 65526 bytes and
// the path 1200 - 50 = 1150, so the result is 1150. The value can change with the path.
std::optional<std::size_t> QuicConnectionState::max_datagram_payload() const {
  if (conn == nullptr) return std::nullopt;
  const auto* params = quic().ngtcp2_conn_get_remote_transport_params(conn);
  // The comparison also keeps the unsigned subtraction below from wrapping around.
  if (params == nullptr || params->max_datagram_frame_size <= DATAGRAM_FRAME_OVERHEAD) return std::nullopt;
  const std::size_t by_peer = params->max_datagram_frame_size - DATAGRAM_FRAME_OVERHEAD;
  const std::size_t path = std::min(quic().ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), MAX_PACKET);
  if (path <= DATAGRAM_OVERHEAD) return std::nullopt;
  return std::min(by_peer, path - DATAGRAM_OVERHEAD);
}

// Tries the oldest queued DATAGRAM in the next free batch slot; the queue must not be empty. A
// negative result means the connection has failed, 0 that nothing can be sent now, and a positive
// one that the caller may go on.
ngtcp2_ssize QuicConnectionState::write_datagram(ngtcp2_tstamp ts) {
  auto& payload = datagrams_out.front();
  ngtcp2_vec vec{payload.data(), payload.size()};
  ngtcp2_path_storage ps;
  quic().ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  int accepted = 0;
  auto& out = batch[batch_count];
  const auto n = quic().ngtcp2_conn_writev_datagram(conn, &ps.path, &info, out.data(), out.size(), &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &vec, 1, ts);
  const auto limit = max_datagram_payload();
  // A packet can be produced without the DATAGRAM, filled with other frames. The payload then
  // stays queued for the next try, unless it exceeds the current limit and could never leave.
  const bool too_large = n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE ||
                         (n > 0 && accepted == 0 && (!limit || payload.size() > *limit));
  if (accepted != 0 || too_large) {
    if (too_large) ++datagram_counters.send_refused;
    // `payload` refers to the front element, so its size is taken before the pop. The notification
    // wakes senders waiting for room.
    datagrams_out_bytes -= payload.size();
    datagrams_out.pop_front();
    changed.notify();
  }
  if (n < 0 && !too_large) {
    // Packets already produced go out ahead of the close, and before fail() can close the socket.
    send_batch();
    send_close_for_error(static_cast<int>(n));
    fail(library_error("QUIC DATAGRAM write", static_cast<int>(n)));
    return -1;
  }
  if (n > 0) batch_sizes[batch_count++] = static_cast<std::size_t>(n);
  // A refusal produced no packet but the next DATAGRAM may still fit.
  return too_large && n <= 0 ? 1 : n;
}

// Produces up to PACKETS_PER_TURN packets, DATAGRAMs before stream data, sends them as a batch and
// arms the timer. Anything that gives the library something to send has to end up here. Does
// nothing once the connection has ended.
void QuicConnectionState::flush() {
  if (failure) return;
  const ngtcp2_tstamp ts = now_ts();
  // A new turn number makes every stream marked as blocked eligible again without visiting them.
  ++turn;
  int packets = 0;
  for (; packets < PACKETS_PER_TURN; ++packets) {
    // Stops at 256 waiting packets. arm_send_wait calls flush() again when the socket has taken
    // them all.
    if (send_queue.size() >= QUIC_SEND_QUEUE_PACKETS / 2) break;
    if (!datagrams_out.empty()) {
      const auto written = write_datagram(ts);
      if (written < 0) return;
      if (written == 0) break;
      continue;
    }
    // Without a stream the ID stays -1, and the write call still produces acknowledgements,
    // handshake data and other control frames.
    std::int64_t stream_id = -1;
    StreamState* stream = next_sender(stream_id);
    std::array<ngtcp2_vec, MAX_WRITE_VECS> vecs{};
    std::size_t vec_count = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (stream != nullptr) {
      bool covers_rest = true;
      // Skips what was sent but not yet acknowledged: with unacked_offset 1000 and `sent` 1800,
      // the pieces start 800 bytes into the buffer. Those 800 bytes stay because the library
      // points into them for retransmission.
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
    quic().ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize consumed = -1;
    auto& out = batch[batch_count];
    const auto n = quic().ngtcp2_conn_writev_stream(conn, &ps.path, &info, out.data(), out.size(), &consumed, flags,
                                             stream_id, vecs.data(), vec_count, ts);
    // The library's callbacks may have forgotten the stream meanwhile.
    if (stream != nullptr) stream = find_stream(stream_id);
    if (n < 0) {
      // These errors concern this stream alone, so it sits out the turn and another gets its
      // chance; other errors end the connection.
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
    // `consumed` stays -1 when the packet carries no frame of this stream. Zero is a real result,
    // for example a FIN without data.
    if (stream != nullptr && consumed >= 0) {
      stream->sent += static_cast<std::uint64_t>(consumed);
      // The library may take only part of the data and then leaves the FIN out. With 5000 bytes
      // queued and 1200 sent, the FIN is still owed and is offered again with the rest.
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
    // Each pass adds one packet at most and send_batch() resets the count, so the index stays
    // below PACKETS_PER_TURN.
    batch_sizes[batch_count++] = static_cast<std::size_t>(n);
  }
  send_batch();
  // Tells the library's pacing when this burst left. It comes before arm_timer, because the next
  // expiry depends on it.
  quic().ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer(owner->shared_from_this());
  // The turn was used up, so more may be ready. Posting the next one lets receiving and other work
  // on the strand run in between.
  if (packets >= PACKETS_PER_TURN) schedule_flush();
}

}  // namespace zav::transport
