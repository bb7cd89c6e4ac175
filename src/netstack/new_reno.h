#pragma once
// NewReno congestion control for one TCP sender (RFC 5681, RFC 6582): slow start and congestion
// avoidance on new acknowledgements, fast retransmit on the third duplicate ACK, fast recovery
// until everything sent before the loss is acknowledged, and a restart from one segment after a
// retransmission time-out. The sender does the sending; this decides how much may be in flight.
#include <cstddef>
#include <cstdint>

namespace zav::netstack {

class NewReno {
 public:
  // `mss`: the sender's segment size; `max_window`: the cap on the congestion window.
  NewReno(std::size_t mss, std::size_t max_window);

  // How many bytes may be in flight.
  std::size_t window() const { return cwnd_; }
  std::size_t threshold() const { return ssthresh_; }
  bool in_recovery() const { return in_recovery_; }

  // `acked` new bytes acknowledged, up to `ack`. True for a partial acknowledgement in recovery:
  // the next hole is lost too and its segment goes again now.
  bool on_new_ack(std::size_t acked, std::uint32_t ack);
  // A duplicate acknowledgement with `flight` bytes outstanding, the highest sent ending at
  // `highest_sent`. True on the third outside recovery: the first outstanding segment goes again
  // now (fast retransmit).
  bool on_duplicate_ack(std::size_t flight, std::uint32_t highest_sent);
  // The retransmission timer expired with `flight` bytes outstanding. `lost` is false for an
  // unanswered zero-window probe, which says nothing about the path.
  void on_timeout(std::size_t flight, bool lost);

 private:
  std::size_t reduced_threshold(std::size_t flight) const;

  std::size_t mss_;
  std::size_t max_window_;
  std::size_t cwnd_;
  std::size_t ssthresh_;
  unsigned dup_acks_ = 0;
  bool in_recovery_ = false;
  std::uint32_t recover_ = 0;  // the highest sent when recovery began
};

}  // namespace zav::netstack
