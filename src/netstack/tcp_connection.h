#pragma once
// One TCP connection on the passive side (RFC 9293), as pure logic: segments in, segments out,
// with the time passed in and a deadline query for its timers. It is created by the SYN that opens
// it and answers with a SYN-ACK. Features: MSS from the MTU, window scaling, RFC 6298
// retransmission timer with back-off, NewReno congestion control with fast retransmit, zero-window
// probes, out-of-order segments kept inside the receive window (a bounded number of ranges),
// keep-alive, an inactivity time-out, RFC 5961 RST/SYN checks, a short TIME-WAIT and a FIN-WAIT-2
// time-out once the application is gone. No Nagle and
// no delayed ACK: every data segment is acknowledged at once and data goes out as soon as the
// windows allow. Segments larger than the MSS are accepted, and with `max_segment_payload` above the
// MSS it also emits them; with `device_offload` every packet goes out behind a virtio header that
// leaves the checksum and the cutting of such super-segments to the device. The round-trip estimate,
// the out-of-order ranges, congestion control and the timers are parts of their own
// (rtt_estimator.h, out_of_order_ranges.h, new_reno.h, tcp_timers.h).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "netstack/address.h"
#include "netstack/instant.h"
#include "netstack/new_reno.h"
#include "netstack/out_of_order_ranges.h"
#include "netstack/ring_buffer.h"
#include "netstack/ring_pool.h"
#include "netstack/rtt_estimator.h"
#include "netstack/tcp_timers.h"
#include "netstack/tcp_wire.h"

namespace zav::netstack {

enum class TcpState { SynReceived, Established, FinWait1, FinWait2, Closing, TimeWait, CloseWait, LastAck, Closed };
std::string_view to_string(TcpState state);

struct TcpSettings {
  std::uint32_t buffer_size = 65536;  // receive and send buffer, each
  std::uint16_t local_mss = 1240;     // largest segment payload our interface takes
  std::size_t max_segment_payload = 0;  // 0: the MSS; larger lets one emitted segment span several
  bool device_offload = false;
  Duration keep_alive = std::chrono::seconds(28);
  Duration idle_timeout = std::chrono::seconds(7200);
  Duration time_wait = std::chrono::seconds(2);
  // How long FIN-WAIT-2 may wait for the peer's FIN once the application is gone.
  Duration fin_wait2_timeout = std::chrono::seconds(60);
  Duration initial_rto = std::chrono::seconds(1);
  Duration min_rto = std::chrono::milliseconds(200);
  Duration max_rto = std::chrono::seconds(60);
  unsigned max_retransmissions = 12;
  unsigned max_syn_ack_retransmissions = 5;
  std::size_t max_out_of_order_ranges = 8;
};

class TcpConnection {
 public:
  // `syn` is the opening segment (SYN set, ACK clear) sent from `remote` to `local`. The send and
  // receive rings take their storage from `rings` (which outlives the connection) when bytes
  // arrive for them, and give it back whenever they run empty.
  TcpConnection(const TcpSettings& settings, std::uint64_t id, const SocketAddress& local, const SocketAddress& remote,
                const TcpHeader& syn, std::uint32_t iss, Instant now, RingPool& rings);
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  std::uint64_t id() const { return id_; }
  const SocketAddress& local() const { return local_; }
  const SocketAddress& remote() const { return remote_; }
  TcpState state() const { return state_; }

  // A segment of this connection (already checksum-verified). Immediate answers (RST, challenge
  // ACKs) go to `out`; ACKs and data go out on the next poll().
  void on_segment(const TcpSegment& segment, Instant now, std::vector<Packet>& out);
  // The opening SYN was sent again: answer with the SYN-ACK again if it is the same attempt.
  void on_repeated_syn(const TcpHeader& syn, Instant now);
  // Runs due timers and sends what the windows allow.
  void poll(Instant now, std::vector<Packet>& out);
  // When poll() should run next (a time <= now means at once); nullopt when nothing is pending.
  std::optional<Instant> next_deadline(Instant now) const;

  // Application side.
  // Has reached ESTABLISHED at some point (the stream may be handed out).
  bool was_established() const { return was_established_; }
  // Appends to the send buffer; returns how many bytes fit (0 once closed for sending).
  std::size_t send(std::span<const std::uint8_t> bytes);
  std::size_t send_space() const;
  // In-order received bytes not yet consumed; read them here and drop them with consume() (or
  // read or discard them directly, which keeps the ring's storage).
  RingBuffer& receive_buffer() { return receive_; }
  // Drops the first `n` received bytes; an emptied ring gives its storage back.
  void consume(std::size_t n);
  // The peer's FIN has arrived: no bytes will be added to the receive buffer any more.
  bool receive_finished() const { return peer_fin_received_ || state_ == TcpState::Closed; }
  // No more data to send: FIN after what is buffered.
  void close();
  // Sends RST (none from TIME-WAIT, where the peer has finished) and closes at once.
  void abort(std::vector<Packet>& out);
  // The application is gone: nobody reads any more, so FIN-WAIT-2 is no longer open-ended.
  void detach(Instant now);
  // Closed by the peer's RST, the retransmission limit or the inactivity time-out.
  bool was_reset() const { return reset_; }

  // Introspection for tests and diagnostics.
  std::uint32_t send_mss() const { return send_mss_; }
  std::uint8_t receive_window_shift() const { return rcv_wscale_; }
  Duration current_rto() const { return rtt_.rto(); }
  std::size_t bytes_in_flight() const { return snd_nxt_ - snd_una_; }
  std::size_t out_of_order_ranges() const { return out_of_order_.size(); }
  std::size_t send_buffered() const { return send_.size(); }
  bool holds_buffers() const { return send_.allocated() || receive_.allocated(); }

 private:
  bool in_receive_window(std::uint32_t seq, std::uint32_t window) const;
  std::uint32_t receive_window() const;
  std::uint16_t window_field() const;
  bool can_receive_data() const;
  bool can_send_data() const;
  void enter_established(const TcpHeader& header);
  void process_ack(const TcpSegment& segment, Instant now, std::vector<Packet>& out, bool& drop);
  void process_data(std::uint32_t seq, std::span<const std::uint8_t> payload);
  void process_fin();
  void on_retransmit_timeout(std::vector<Packet>& out);
  void send_data(Instant now, std::vector<Packet>& out);
  void retransmit_first(Instant now, std::vector<Packet>& out);
  void emit(std::vector<Packet>& out, std::uint32_t seq, std::uint8_t flags, std::size_t data_offset = 0,
            std::size_t data_size = 0, bool with_options = false);
  void emit_reset(std::vector<Packet>& out, std::uint32_t seq);
  void emit_own_reset(std::vector<Packet>& out);  // for a reset of our own
  void enter_closed(bool reset);
  void arm_retransmit(Instant now);
  std::size_t unsent_bytes() const;
  std::size_t segment_limit() const;
  bool fin_pending() const;
  bool keep_alive_applies() const;
  bool window_update_due() const;
  void start_fin_wait2_timer(Instant now);
  std::optional<DeviceOffload> offload() const;

  TcpSettings settings_;
  RingPool& rings_;
  std::uint64_t id_;
  SocketAddress local_;
  SocketAddress remote_;
  TcpState state_ = TcpState::SynReceived;
  bool was_established_ = false;
  bool reset_ = false;

  // Send side.
  std::uint32_t iss_;
  std::uint32_t snd_una_;
  std::uint32_t snd_nxt_;
  std::uint32_t snd_max_;  // highest sequence sent; snd_nxt_ rewinds on a time-out
  std::uint32_t snd_wnd_ = 0;
  std::uint32_t snd_wl1_ = 0;
  std::uint32_t snd_wl2_ = 0;
  std::uint8_t snd_wscale_ = 0;
  std::uint32_t send_mss_;
  RingBuffer send_;
  bool fin_queued_ = false;
  bool probing_ = false;  // a zero-window probe is outstanding
  std::uint32_t fin_seq_ = 0;

  NewReno congestion_;
  RttEstimator rtt_;
  unsigned retransmissions_ = 0;  // in a row, without an acceptable answer

  // Receive side.
  std::uint32_t irs_;
  std::uint32_t rcv_nxt_;
  std::uint8_t rcv_wscale_ = 0;
  bool window_scaling_ = false;
  std::uint32_t advertised_edge_ = 0;  // rcv_nxt + window last advertised
  RingBuffer receive_;
  // Out-of-order data already written into the receive buffer's free space.
  OutOfOrderRanges out_of_order_;
  bool peer_fin_received_ = false;
  bool ack_needed_ = false;

  TcpTimers timers_;
  bool detached_ = false;  // the application is gone
};

}  // namespace zav::netstack
