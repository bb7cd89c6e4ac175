#pragma once
// The timers of one TCP connection, each running or not, and the earliest of them: what the
// connection's poll() checks and what its next_deadline() reports.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "netstack/instant.h"

namespace zav::netstack {

enum class TcpTimer : std::uint8_t {
  Retransmit,  // the oldest unacknowledged segment (or the SYN-ACK, or a window probe) goes again
  KeepAlive,   // an idle connection is probed
  Idle,        // nothing acceptable arrived for too long: the connection ends
  TimeWait,    // TIME-WAIT is over
  FinWait2,    // the peer's FIN did not come after the application left
};

class TcpTimers {
 public:
  void set(TcpTimer timer, Instant at) {
    at_[index(timer)] = at;
    running_ |= bit(timer);
  }
  // Sets the timer unless it is running already.
  void start(TcpTimer timer, Instant at) {
    if (!running(timer)) set(timer, at);
  }
  void cancel(TcpTimer timer) { running_ &= static_cast<std::uint8_t>(~bit(timer)); }
  void cancel_all() { running_ = 0; }

  bool running(TcpTimer timer) const { return (running_ & bit(timer)) != 0; }
  bool expired(TcpTimer timer, Instant now) const { return running(timer) && now >= at_[index(timer)]; }
  // The earliest running timer, leaving out `ignored` (one that runs but does not apply now);
  // nullopt when none runs.
  std::optional<Instant> next_deadline(std::optional<TcpTimer> ignored = std::nullopt) const;

 private:
  static constexpr std::size_t COUNT = static_cast<std::size_t>(TcpTimer::FinWait2) + 1;
  static std::size_t index(TcpTimer timer) { return static_cast<std::size_t>(timer); }
  static std::uint8_t bit(TcpTimer timer) { return static_cast<std::uint8_t>(1u << index(timer)); }

  std::array<Instant, COUNT> at_{};
  std::uint8_t running_ = 0;  // one bit per timer
};

}  // namespace zav::netstack
