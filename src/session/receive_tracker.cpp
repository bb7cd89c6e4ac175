#include "session/receive_tracker.h"

#include <limits>

namespace zav::session {

Result<TrackVerdict, ClientError> ReceiveTracker::track(std::uint64_t n) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  if (n == 0) return unexpected(ClientError::invalid_handshake("server UDP datagram identity must be non-zero"));
  if (!started_) {
    started_ = true;
    highest_ = n;
    window_ = 1;
    inferred_losses_ = n - 1;
    return TrackVerdict::Deliver;
  }
  if (n > highest_) {
    const std::uint64_t gap = n - highest_ - 1;
    if (inferred_losses_ > max - gap) {
      return unexpected(ClientError::limit_exceeded("server UDP inferred loss counter overflow"));
    }
    inferred_losses_ += gap;
    const std::uint64_t shift = n - highest_;
    window_ = shift >= WINDOW_BITS ? 1 : (window_ << shift) | 1;
    highest_ = n;
    return TrackVerdict::Deliver;
  }
  const std::uint64_t distance = highest_ - n;
  if (distance >= WINDOW_BITS) return TrackVerdict::Stale;
  const unsigned __int128 bit = static_cast<unsigned __int128>(1) << distance;
  if (window_ & bit) return TrackVerdict::Duplicate;
  if (reorder_recoveries_ == max) {
    return unexpected(ClientError::limit_exceeded("server UDP reorder recovery counter overflow"));
  }
  window_ |= bit;
  reorder_recoveries_ += 1;
  if (inferred_losses_ > 0) inferred_losses_ -= 1;
  return TrackVerdict::Deliver;
}

}  // namespace zav::session
