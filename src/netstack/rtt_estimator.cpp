#include "netstack/rtt_estimator.h"

#include <algorithm>

#include "netstack/tcp_sequence.h"

namespace zav::netstack {

void RttEstimator::start_timing(std::uint32_t end_seq, Instant now) {
  if (timing_) return;
  timing_ = true;
  timed_seq_ = end_seq;
  timed_at_ = now;
}

void RttEstimator::on_ack(std::uint32_t ack, Instant now) {
  if (!timing_ || !seq_ge(ack, timed_seq_)) return;
  add_sample(now - timed_at_);
  timing_ = false;
}

void RttEstimator::add_sample(Duration sample) {
  if (sample < Duration::zero()) sample = Duration::zero();
  if (!have_sample_) {
    srtt_ = sample;
    rttvar_ = sample / 2;
    have_sample_ = true;
  } else {
    Duration delta = srtt_ > sample ? srtt_ - sample : sample - srtt_;
    rttvar_ = (rttvar_ * 3 + delta) / 4;
    srtt_ = (srtt_ * 7 + sample) / 8;
  }
  const Duration granularity = std::chrono::milliseconds(1);
  rto_ = std::clamp(srtt_ + std::max(granularity, rttvar_ * 4), min_rto_, max_rto_);
}

}  // namespace zav::netstack
