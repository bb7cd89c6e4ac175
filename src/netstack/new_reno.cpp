#include "netstack/new_reno.h"

#include <algorithm>

#include "netstack/tcp_sequence.h"

namespace zav::netstack {

namespace {
constexpr std::size_t INITIAL_WINDOW_SEGMENTS = 10;
}  // namespace

NewReno::NewReno(std::size_t mss, std::size_t max_window)
    : mss_(mss), max_window_(max_window), cwnd_(INITIAL_WINDOW_SEGMENTS * mss), ssthresh_(std::size_t{1} << 30) {}

std::size_t NewReno::reduced_threshold(std::size_t flight) const { return std::max(flight / 2, 2 * mss_); }

bool NewReno::on_new_ack(std::size_t acked, std::uint32_t ack) {
  dup_acks_ = 0;
  bool partial = false;
  if (in_recovery_) {
    if (seq_ge(ack, recover_)) {
      in_recovery_ = false;
      cwnd_ = ssthresh_;
    } else {
      cwnd_ = cwnd_ > acked ? cwnd_ - acked + mss_ : mss_;
      partial = true;
    }
  } else if (cwnd_ < ssthresh_) {
    cwnd_ += std::min(acked, mss_);
  } else {
    cwnd_ += std::max<std::size_t>(1, mss_ * mss_ / cwnd_);
  }
  cwnd_ = std::min(cwnd_, max_window_);
  return partial;
}

bool NewReno::on_duplicate_ack(std::size_t flight, std::uint32_t highest_sent) {
  ++dup_acks_;
  if (dup_acks_ == 3 && !in_recovery_) {
    ssthresh_ = reduced_threshold(flight);
    cwnd_ = ssthresh_ + 3 * mss_;
    in_recovery_ = true;
    recover_ = highest_sent;
    return true;
  }
  if (in_recovery_) cwnd_ += mss_;
  return false;
}

void NewReno::on_timeout(std::size_t flight, bool lost) {
  if (lost) {
    ssthresh_ = reduced_threshold(flight);
    cwnd_ = mss_;
  }
  in_recovery_ = false;
  dup_acks_ = 0;
}

}  // namespace zav::netstack
