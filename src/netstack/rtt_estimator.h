#pragma once
// The retransmission time-out of one TCP connection (RFC 6298): the smoothed round-trip time and
// its variation from one timed segment at a time, and the exponential back-off. Karn's rule is the
// caller's: it cancels the measurement whenever it retransmits.
#include <algorithm>
#include <cstdint>

#include "netstack/instant.h"

namespace zav::netstack {

class RttEstimator {
 public:
  RttEstimator(Duration initial_rto, Duration min_rto, Duration max_rto)
      : rto_(initial_rto), min_rto_(min_rto), max_rto_(max_rto) {}

  Duration rto() const { return rto_; }
  bool has_sample() const { return have_sample_; }
  Duration smoothed() const { return srtt_; }
  Duration variation() const { return rttvar_; }

  // Times the segment that ends at `end_seq`, unless one is timed already.
  void start_timing(std::uint32_t end_seq, Instant now);
  // An acknowledgement up to `ack`: the timed segment, if covered, gives a sample.
  void on_ack(std::uint32_t ack, Instant now);
  // A retransmission makes the timed segment's answer ambiguous.
  void cancel_timing() { timing_ = false; }
  // Doubles the time-out after a retransmission time-out, up to the maximum.
  void back_off() { rto_ = std::min(rto_ * 2, max_rto_); }
  // Ends a back-off that was not caused by loss (an unanswered zero-window probe): the time-out
  // returns to the estimate, taken as a sample equal to the smoothed round-trip time.
  void end_back_off() {
    if (have_sample_) add_sample(srtt_);
  }

 private:
  void add_sample(Duration sample);

  Duration srtt_{};
  Duration rttvar_{};
  Duration rto_;
  Duration min_rto_;
  Duration max_rto_;
  bool have_sample_ = false;
  bool timing_ = false;
  std::uint32_t timed_seq_ = 0;
  Instant timed_at_{};
};

}  // namespace zav::netstack
