#include "netstack/tcp_connection.h"

#include <algorithm>

#include "netstack/tcp_sequence.h"

namespace zav::netstack {

namespace {

using namespace tcp_flags;

constexpr std::uint8_t MAX_WINDOW_SHIFT = 14;
constexpr std::uint32_t DEFAULT_MSS_V4 = 536;
constexpr std::uint32_t DEFAULT_MSS_V6 = 1220;

std::uint32_t negotiated_mss(const TcpHeader& syn, const SocketAddress& local, const TcpSettings& settings) {
  std::uint32_t peer_mss = syn.mss.value_or(local.address.family == IpFamily::V4 ? DEFAULT_MSS_V4 : DEFAULT_MSS_V6);
  return std::max<std::uint32_t>(1, std::min<std::uint32_t>(peer_mss, settings.local_mss));
}

std::uint8_t window_shift_for(std::uint32_t buffer_size) {
  std::uint8_t shift = 0;
  while (shift < MAX_WINDOW_SHIFT && (buffer_size >> shift) > 0xffff) ++shift;
  return shift;
}

}  // namespace

std::string_view to_string(TcpState state) {
  switch (state) {
    case TcpState::SynReceived: return "SYN-RECEIVED";
    case TcpState::Established: return "ESTABLISHED";
    case TcpState::FinWait1: return "FIN-WAIT-1";
    case TcpState::FinWait2: return "FIN-WAIT-2";
    case TcpState::Closing: return "CLOSING";
    case TcpState::TimeWait: return "TIME-WAIT";
    case TcpState::CloseWait: return "CLOSE-WAIT";
    case TcpState::LastAck: return "LAST-ACK";
    case TcpState::Closed: return "CLOSED";
  }
  return "unknown";
}

TcpConnection::TcpConnection(const TcpSettings& settings, std::uint64_t id, const SocketAddress& local,
                             const SocketAddress& remote, const TcpHeader& syn, std::uint32_t iss, Instant now,
                             RingPool& rings)
    : settings_(settings),
      rings_(rings),
      id_(id),
      local_(local),
      remote_(remote),
      iss_(iss),
      snd_una_(iss),
      snd_nxt_(iss),
      snd_max_(iss),
      send_mss_(negotiated_mss(syn, local, settings)),
      congestion_(send_mss_, std::size_t{4} * settings.buffer_size + send_mss_),
      rtt_(settings.initial_rto, settings.min_rto, settings.max_rto),
      irs_(syn.seq),
      rcv_nxt_(syn.seq + 1),
      out_of_order_(settings.max_out_of_order_ranges) {
  timers_.set(TcpTimer::Idle, now + settings.idle_timeout);
  timers_.set(TcpTimer::KeepAlive, now + settings.keep_alive);
  if (syn.window_scale) {
    window_scaling_ = true;
    snd_wscale_ = std::min(*syn.window_scale, MAX_WINDOW_SHIFT);
    rcv_wscale_ = window_shift_for(settings.buffer_size);
  }
  // The window in a SYN is never scaled.
  snd_wnd_ = syn.window;
  snd_wl1_ = syn.seq;
}

TcpConnection::~TcpConnection() {
  rings_.drain(send_);
  rings_.drain(receive_);
}

// --- receiving ---------------------------------------------------------------------------------

std::uint32_t TcpConnection::receive_window() const {
  // Without an allocated buffer, before the handshake completes or after poll() released it in
  // TIME-WAIT, the full configured size counts as the window.
  return receive_.allocated() ? static_cast<std::uint32_t>(receive_.free()) : settings_.buffer_size;
}

// The shift rounds down, so the peer is not promised more than there is room for: with a shift of
// 5, 100 free bytes are announced as 3, which the peer reads as 96.
std::uint16_t TcpConnection::window_field() const {
  std::uint32_t window = receive_window();
  if (state_ == TcpState::SynReceived) return static_cast<std::uint16_t>(std::min<std::uint32_t>(window, 0xffff));
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(window >> rcv_wscale_, 0xffff));
}

bool TcpConnection::in_receive_window(std::uint32_t seq, std::uint32_t window) const {
  return seq_ge(seq, rcv_nxt_) && seq_lt(seq, rcv_nxt_ + window);
}

// The other states either precede the handshake's end or follow the peer's FIN. Data on the ACK
// that completes the handshake is still taken, since process_ack() has moved the state to
// Established by then.
bool TcpConnection::can_receive_data() const {
  return state_ == TcpState::Established || state_ == TcpState::FinWait1 || state_ == TcpState::FinWait2;
}

void TcpConnection::on_repeated_syn(const TcpHeader& syn, Instant now) {
  if (state_ != TcpState::SynReceived || syn.seq != irs_) return;
  // Our SYN-ACK was probably lost: send it again now rather than at the timer.
  snd_nxt_ = snd_una_;
  timers_.set(TcpTimer::Retransmit, now);
}

void TcpConnection::on_segment(const TcpSegment& segment, Instant now, std::vector<Packet>& out) {
  if (state_ == TcpState::Closed) return;
  const TcpHeader& h = segment.header;
  std::uint32_t seq = h.seq;
  std::span<const std::uint8_t> payload = segment.payload;
  const std::uint32_t seg_len =
      static_cast<std::uint32_t>(payload.size()) + (h.has(SYN) ? 1 : 0) + (h.has(FIN) ? 1 : 0);
  const std::uint32_t window = receive_window();

  // 1. Sequence check. With a closed window an in-order segment is still taken for its ACK and
  // flags; its data is dropped below.
  bool acceptable;
  if (seg_len == 0) {
    acceptable = window == 0 ? seq == rcv_nxt_ : in_receive_window(seq, window);
  } else if (window == 0) {
    acceptable = seq == rcv_nxt_;
  } else {
    acceptable = in_receive_window(seq, window) || in_receive_window(seq + seg_len - 1, window);
  }
  if (!acceptable) {
    if (!h.has(RST)) ack_needed_ = true;
    return;
  }

  // 2. RST (RFC 5961: only an exact match resets; one elsewhere in the window gets a challenge ACK).
  if (h.has(RST)) {
    if (seq == rcv_nxt_) {
      enter_closed(state_ != TcpState::SynReceived && state_ != TcpState::TimeWait);
    } else {
      ack_needed_ = true;
    }
    return;
  }

  // 3. A SYN on a synchronized connection: challenge ACK (RFC 5961), never a reset.
  if (h.has(SYN)) {
    ack_needed_ = true;
    return;
  }

  // 4. Everything from here on must acknowledge something.
  if (!h.has(ACK)) return;
  timers_.set(TcpTimer::Idle, now + settings_.idle_timeout);
  timers_.set(TcpTimer::KeepAlive, now + settings_.keep_alive);

  bool drop = false;
  process_ack(segment, now, out, drop);
  if (drop || state_ == TcpState::Closed) return;

  // 5. Trim to the window, then data and FIN.
  bool fin = h.has(FIN);
  if (seq_lt(seq, rcv_nxt_)) {
    std::uint32_t skip = rcv_nxt_ - seq;
    if (skip >= payload.size()) {
      payload = {};
    } else {
      payload = payload.subspan(skip);
    }
    seq = rcv_nxt_;
  }
  std::uint32_t room = receive_window();
  if (payload.size() > room) {
    payload = payload.first(room);
    fin = false;  // the FIN lies beyond what we can take; the peer sends it again
  }
  if (!payload.empty() && can_receive_data()) process_data(seq, payload);
  if (!segment.payload.empty()) ack_needed_ = true;  // taken or not, every data segment is answered
  if (fin) {
    if (seq + static_cast<std::uint32_t>(payload.size()) == rcv_nxt_ || state_ == TcpState::TimeWait) {
      process_fin();
      if (state_ == TcpState::TimeWait) timers_.set(TcpTimer::TimeWait, now + settings_.time_wait);
    }
    ack_needed_ = true;
  }
}

void TcpConnection::enter_established(const TcpHeader& header) {
  state_ = TcpState::Established;
  was_established_ = true;
  snd_wnd_ = std::uint32_t{header.window} << snd_wscale_;
  snd_wl1_ = header.seq;
  snd_wl2_ = header.ack;
}

void TcpConnection::process_ack(const TcpSegment& segment, Instant now, std::vector<Packet>& out, bool& drop) {
  const TcpHeader& h = segment.header;
  if (state_ == TcpState::SynReceived) {
    if (h.ack != iss_ + 1) {
      emit_reset(out, h.ack);
      drop = true;
      return;
    }
    snd_una_ = h.ack;
    snd_nxt_ = snd_max_ = h.ack;
    timers_.cancel(TcpTimer::Retransmit);
    retransmissions_ = 0;
    rtt_.on_ack(h.ack, now);  // the SYN-ACK's, when it was sent once
    enter_established(h);
    return;
  }

  if (seq_gt(h.ack, snd_max_)) {  // acknowledges what was never sent
    ack_needed_ = true;
    drop = true;
    return;
  }
  // Any acceptable answer shows the peer is alive (zero-window probes included).
  retransmissions_ = 0;
  const std::uint32_t old_window = snd_wnd_;
  const std::uint32_t new_window = std::uint32_t{h.window} << snd_wscale_;
  if (seq_lt(snd_wl1_, h.seq) || (snd_wl1_ == h.seq && seq_le(snd_wl2_, h.ack))) {
    snd_wnd_ = new_window;
    snd_wl1_ = h.seq;
    snd_wl2_ = h.ack;
  }

  if (probing_ && snd_wnd_ != 0) {
    // The window opened: whatever the probe carried goes out again with the rest, at once.
    probing_ = false;
    snd_nxt_ = snd_una_;
    timers_.cancel(TcpTimer::Retransmit);
    rtt_.end_back_off();
  }

  if (seq_gt(h.ack, snd_una_)) {
    std::uint32_t acked = h.ack - snd_una_;
    std::size_t data_acked = std::min<std::size_t>(acked, send_.size());
    send_.discard(data_acked);
    if (send_.empty()) rings_.drain(send_);
    snd_una_ = h.ack;
    if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;  // a rewound sender caught up by the ACK
    rtt_.on_ack(h.ack, now);
    if (congestion_.on_new_ack(acked, h.ack)) retransmit_first(now, out);
    timers_.cancel(TcpTimer::Retransmit);
    if (snd_nxt_ != snd_una_ || snd_max_ != snd_una_) arm_retransmit(now);

    if (fin_queued_ && seq_gt(snd_una_, fin_seq_)) {
      switch (state_) {
        case TcpState::FinWait1:
          state_ = TcpState::FinWait2;
          if (detached_) start_fin_wait2_timer(now);
          break;
        case TcpState::Closing:
          state_ = TcpState::TimeWait;
          timers_.set(TcpTimer::TimeWait, now + settings_.time_wait);
          break;
        case TcpState::LastAck: enter_closed(false); return;
        default: break;
      }
    }
    return;
  }

  // A duplicate ACK (RFC 5681): nothing new, no data, same window, data outstanding.
  if (h.ack == snd_una_ && segment.payload.empty() && !h.has(FIN) && new_window == old_window &&
      snd_max_ != snd_una_) {
    if (congestion_.on_duplicate_ack(snd_max_ - snd_una_, snd_max_)) {
      rtt_.cancel_timing();
      retransmit_first(now, out);
    }
  }
}

void TcpConnection::process_data(std::uint32_t seq, std::span<const std::uint8_t> payload) {
  std::uint32_t offset = seq - rcv_nxt_;
  rings_.fill(receive_);
  std::size_t written = receive_.write_at(offset, payload);
  if (written == 0) return;
  std::uint32_t end = offset + static_cast<std::uint32_t>(written);
  if (offset == 0) {
    std::uint32_t contiguous = out_of_order_.advance(end);
    receive_.commit(contiguous);
    rcv_nxt_ += contiguous;
    return;
  }
  out_of_order_.add(offset, end);
}

void TcpConnection::process_fin() {
  if (!peer_fin_received_) {
    peer_fin_received_ = true;
    rcv_nxt_ += 1;
    out_of_order_.clear();
  }
  switch (state_) {
    case TcpState::SynReceived:
    case TcpState::Established: state_ = TcpState::CloseWait; break;
    case TcpState::FinWait1: state_ = TcpState::Closing; break;
    case TcpState::FinWait2:
      state_ = TcpState::TimeWait;
      timers_.cancel(TcpTimer::FinWait2);
      break;
    default: break;
  }
}

// --- sending -----------------------------------------------------------------------------------

bool TcpConnection::can_send_data() const {
  // States after close() are included because buffered data and the FIN may still have to be sent
  // or sent again; in FIN-WAIT-2 and TIME-WAIT our FIN is already acknowledged.
  switch (state_) {
    case TcpState::Established:
    case TcpState::CloseWait:
    case TcpState::FinWait1:
    case TcpState::Closing:
    case TcpState::LastAck: return true;
    default: return false;
  }
}

std::size_t TcpConnection::send(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || send_space() == 0) return 0;
  rings_.fill(send_);
  return send_.write(bytes);
}

std::size_t TcpConnection::send_space() const {
  if (fin_queued_ || (state_ != TcpState::Established && state_ != TcpState::CloseWait)) return 0;
  return send_.allocated() ? send_.free() : settings_.buffer_size;
}

void TcpConnection::consume(std::size_t n) {
  receive_.discard(n);
  if (receive_.empty() && out_of_order_.size() == 0) rings_.drain(receive_);
}

void TcpConnection::close() {
  if (fin_queued_) return;
  if (state_ == TcpState::Established) {
    state_ = TcpState::FinWait1;
  } else if (state_ == TcpState::CloseWait) {
    state_ = TcpState::LastAck;
  } else {
    return;
  }
  fin_queued_ = true;
  // The buffer starts at snd_una_, so the FIN comes right after its last byte: 500 bytes held from
  // 1000 put it at 1500. The position stays valid because send() takes nothing once fin_queued_ is
  // set.
  fin_seq_ = snd_una_ + static_cast<std::uint32_t>(send_.size());
}

void TcpConnection::abort(std::vector<Packet>& out) {
  if (state_ == TcpState::Closed) return;
  if (state_ != TcpState::TimeWait) emit_own_reset(out);
  enter_closed(false);
}

void TcpConnection::detach(Instant now) {
  if (detached_) return;
  detached_ = true;
  if (state_ == TcpState::FinWait2) start_fin_wait2_timer(now);
}

// FIN-WAIT-2 is bounded from whichever came last, the application's leaving or the ACK of our FIN:
// time never goes back, so that is now.
void TcpConnection::start_fin_wait2_timer(Instant now) {
  timers_.set(TcpTimer::FinWait2, now + settings_.fin_wait2_timeout);
}

std::optional<DeviceOffload> TcpConnection::offload() const {
  if (!settings_.device_offload) return std::nullopt;
  return DeviceOffload{static_cast<std::uint16_t>(send_mss_)};
}

void TcpConnection::enter_closed(bool reset) {
  state_ = TcpState::Closed;
  reset_ = reset_ || reset;
  timers_.cancel_all();
}

std::size_t TcpConnection::segment_limit() const {
  return std::max<std::size_t>(send_mss_, settings_.max_segment_payload);
}

std::size_t TcpConnection::unsent_bytes() const {
  if (!send_.allocated()) return 0;
  std::size_t offset = snd_nxt_ - snd_una_;
  // snd_nxt_ also counts a sent FIN, so the offset can exceed the buffer by one; the comparison
  // keeps the subtraction from wrapping.
  return offset >= send_.size() ? 0 : send_.size() - offset;
}

bool TcpConnection::keep_alive_applies() const {
  // Only an idle connection is probed; outstanding data has the retransmission timer.
  return state_ != TcpState::TimeWait && state_ != TcpState::SynReceived && snd_max_ == snd_una_ &&
         unsent_bytes() == 0;
}

bool TcpConnection::fin_pending() const { return fin_queued_ && snd_nxt_ == fin_seq_; }

// Announces new room only once it is worth a packet: the right edge must have moved by two
// segments or half the buffer, whichever is less. Smaller steps would invite the peer to send tiny
// segments.
bool TcpConnection::window_update_due() const {
  if (!can_receive_data() || peer_fin_received_) return false;
  std::uint32_t edge = rcv_nxt_ + (std::uint32_t{window_field()} << rcv_wscale_);
  if (!seq_gt(edge, advertised_edge_)) return false;
  std::uint32_t threshold = std::min<std::uint32_t>(settings_.buffer_size / 2, 2 * send_mss_);
  return edge - advertised_edge_ >= threshold;
}

void TcpConnection::arm_retransmit(Instant now) {
  timers_.start(TcpTimer::Retransmit, now + rtt_.rto());
}

void TcpConnection::emit(std::vector<Packet>& out, std::uint32_t seq, std::uint8_t flags, std::size_t data_offset,
                         std::size_t data_size, bool with_options) {
  TcpHeader header;
  header.source_port = local_.port;
  header.destination_port = remote_.port;
  header.seq = seq;
  header.flags = flags;
  if (flags & ACK) {
    header.ack = rcv_nxt_;
    header.window = window_field();
    advertised_edge_ = rcv_nxt_ + (std::uint32_t{header.window} << (state_ == TcpState::SynReceived ? 0 : rcv_wscale_));
    ack_needed_ = false;
  }
  if (with_options) {
    header.mss = settings_.local_mss;
    if (window_scaling_) header.window_scale = rcv_wscale_;
  }
  auto [first, second] = send_.readable(data_offset, data_size);
  Packet& packet = out.emplace_back();
  build_tcp_packet(packet, local_, remote_, header, first, second, offload());
}

void TcpConnection::emit_own_reset(std::vector<Packet>& out) {
  // Only a reset exactly at the peer's receive point is taken (RFC 5961). That point lies between
  // what the peer acknowledged and the furthest we sent: the first when it refused the rest (a
  // zero-window probe's byte, a lost flight), the second when it took everything, including a
  // probe's byte whose ACK crossed our reset or data resent after a rewind. A reset at the other
  // one is dropped or earns a challenge ACK, so both go.
  emit_reset(out, snd_max_);
  if (snd_una_ != snd_max_) emit_reset(out, snd_una_);
}

void TcpConnection::emit_reset(std::vector<Packet>& out, std::uint32_t seq) {
  TcpHeader header;
  header.source_port = local_.port;
  header.destination_port = remote_.port;
  header.seq = seq;
  header.flags = RST;
  Packet& packet = out.emplace_back();
  build_tcp_packet(packet, local_, remote_, header, {}, {}, offload());
}

void TcpConnection::retransmit_first(Instant now, std::vector<Packet>& out) {
  std::size_t in_flight_data = std::min<std::size_t>(snd_max_ - snd_una_, send_.size());
  std::size_t size = std::min<std::size_t>(in_flight_data, send_mss_);
  std::uint8_t flags = ACK;
  if (size == 0 && fin_queued_ && snd_una_ == fin_seq_) flags |= FIN;
  if (size == 0 && !(flags & FIN)) return;
  emit(out, snd_una_, flags, 0, size);
  timers_.set(TcpTimer::Retransmit, now + rtt_.rto());
}

void TcpConnection::send_data(Instant now, std::vector<Packet>& out) {
  if (!can_send_data()) return;
  const std::size_t limit = segment_limit();
  for (;;) {
    std::size_t in_flight = snd_nxt_ - snd_una_;
    std::size_t window = std::min<std::size_t>(snd_wnd_, congestion_.window());
    std::size_t usable = window > in_flight ? window - in_flight : 0;
    std::size_t size = std::min({unsent_bytes(), usable, limit});
    std::size_t offset = snd_nxt_ - snd_una_;
    bool fin = fin_queued_ && snd_nxt_ + size == fin_seq_;
    if (size == 0 && !fin) break;
    std::uint8_t flags = ACK;
    if (size > 0 && offset + size == send_.size()) flags |= PSH;
    if (fin) flags |= FIN;
    const bool new_data = seq_ge(snd_nxt_, snd_max_);
    emit(out, snd_nxt_, flags, offset, size);
    snd_nxt_ += static_cast<std::uint32_t>(size) + (fin ? 1 : 0);
    if (seq_gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    if (new_data && !congestion_.in_recovery()) rtt_.start_timing(snd_nxt_, now);
    arm_retransmit(now);
    if (fin) break;
  }
  // Zero-window probe: one byte past the closed window, repeated on the back-off timer until the
  // window opens.
  if (snd_wnd_ == 0 && snd_nxt_ == snd_una_ && unsent_bytes() > 0 && !timers_.running(TcpTimer::Retransmit)) {
    emit(out, snd_nxt_, ACK, 0, 1);
    snd_nxt_ += 1;
    probing_ = true;
    if (seq_gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    arm_retransmit(now);
  }
}

void TcpConnection::on_retransmit_timeout(std::vector<Packet>& out) {
  timers_.cancel(TcpTimer::Retransmit);
  rtt_.cancel_timing();
  ++retransmissions_;
  if (state_ == TcpState::SynReceived) {
    if (retransmissions_ > settings_.max_syn_ack_retransmissions) {
      enter_closed(false);
      return;
    }
    rtt_.back_off();
    snd_nxt_ = snd_una_;
    return;  // poll() sends the SYN-ACK again
  }
  if (retransmissions_ > settings_.max_retransmissions) {
    emit_own_reset(out);
    enter_closed(true);
    return;
  }
  congestion_.on_timeout(snd_max_ - snd_una_, snd_wnd_ != 0);
  rtt_.back_off();
  snd_nxt_ = snd_una_;  // go back and send everything outstanding again
}

void TcpConnection::poll(Instant now, std::vector<Packet>& out) {
  if (state_ == TcpState::Closed) return;
  if (timers_.expired(TcpTimer::TimeWait, now)) {
    enter_closed(false);
    return;
  }
  if (state_ == TcpState::TimeWait) {
    // Nothing more moves in either direction: the buffers go once the application has the bytes,
    // so that the many connections waiting here cost little memory.
    if (send_.empty()) rings_.drain(send_);
    if (receive_.empty()) rings_.drain(receive_);
  }
  if (timers_.expired(TcpTimer::FinWait2, now)) {
    // The peer never finished its side and nobody would read it: give up like an orphaned socket.
    emit_own_reset(out);
    enter_closed(false);
    return;
  }
  if (timers_.expired(TcpTimer::Idle, now)) {
    if (state_ != TcpState::SynReceived && state_ != TcpState::TimeWait) emit_own_reset(out);
    enter_closed(state_ != TcpState::SynReceived);
    return;
  }
  if (timers_.expired(TcpTimer::Retransmit, now)) {
    on_retransmit_timeout(out);
    if (state_ == TcpState::Closed) return;
  }
  if (state_ == TcpState::SynReceived) {
    // Any answer in this state (first send, retransmission, challenge) is the SYN-ACK.
    if (snd_nxt_ == iss_ || ack_needed_) {
      emit(out, iss_, SYN | ACK, 0, 0, true);
      if (snd_nxt_ == iss_ && retransmissions_ == 0) rtt_.start_timing(iss_ + 1, now);
      snd_nxt_ = snd_max_ = iss_ + 1;
      arm_retransmit(now);
    }
    return;
  }
  send_data(now, out);
  if (keep_alive_applies() && timers_.expired(TcpTimer::KeepAlive, now)) {
    // A keep-alive: one sequence number behind, so the peer must answer with an ACK.
    emit(out, snd_una_ - 1, ACK);
    timers_.set(TcpTimer::KeepAlive, now + settings_.keep_alive);
  }
  if (ack_needed_ || window_update_due()) emit(out, snd_nxt_, ACK);
}

std::optional<Instant> TcpConnection::next_deadline(Instant now) const {
  if (state_ == TcpState::Closed) return std::nullopt;
  if (ack_needed_ || window_update_due()) return now;
  if (state_ == TcpState::SynReceived && snd_nxt_ == iss_) return now;
  if (can_send_data()) {
    std::size_t in_flight = snd_nxt_ - snd_una_;
    std::size_t window = std::min<std::size_t>(snd_wnd_, congestion_.window());
    if ((unsent_bytes() > 0 && window > in_flight) || fin_pending()) return now;
    if (snd_wnd_ == 0 && snd_nxt_ == snd_una_ && unsent_bytes() > 0 && !timers_.running(TcpTimer::Retransmit)) {
      return now;
    }
  }
  return timers_.next_deadline(keep_alive_applies() ? std::nullopt : std::optional(TcpTimer::KeepAlive));
}

}  // namespace zav::netstack
