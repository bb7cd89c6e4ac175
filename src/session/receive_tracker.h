#pragma once
// Tracks the server's datagram identities on one UDP association: a 128-identity window below
// the highest identity seen, with inferred losses (gaps) and reorder recoveries (gaps filled late).
#include <cstdint>

#include "common/result.h"
#include "session/client_error.h"

namespace zav::session {

enum class TrackVerdict { Deliver, Duplicate, Stale };

class ReceiveTracker {
 public:
  static constexpr std::uint64_t WINDOW_BITS = 128;

  // The verdict for identity n, updating the window. Identity 0 and counter overflows are errors
  // that end the receive.
  Result<TrackVerdict, ClientError> track(std::uint64_t n);

  bool started() const { return started_; }
  std::uint64_t highest() const { return highest_; }
  std::uint64_t inferred_losses() const { return inferred_losses_; }
  std::uint64_t reorder_recoveries() const { return reorder_recoveries_; }

 private:
  bool started_ = false;
  std::uint64_t highest_ = 0;
  unsigned __int128 window_ = 0;  // bit k: identity highest - k has been seen
  std::uint64_t inferred_losses_ = 0;
  std::uint64_t reorder_recoveries_ = 0;
};

}  // namespace zav::session
