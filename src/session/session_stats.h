#pragma once
// The statistics of one session: saturating atomic counters, the end time (first end wins), the
// last RTT and the table of outstanding RTT probes. Every timed operation takes the time it runs
// at, so the bookkeeping is tested on chosen instants; the session's tasks pass Clock::now(). Shared by the session, its tasks and
// snapshot(). A parent counter set, when given, is shared across sessions and receives every
// traffic, stream and association update as well.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "protocol/control.h"

namespace zav::session {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t MAX_OUTSTANDING_PROBES = 4;

// Adds without wrapping; the counter stays at the maximum once it gets there.
void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t amount);
// Subtracts without going below zero.
void saturating_sub(std::atomic<std::uint64_t>& counter, std::uint64_t amount);

// The counters that a parent set shares across sessions.
struct SessionCounters {
  std::atomic<std::uint64_t> payload_bytes_sent{0};
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> payload_bytes_received{0};
  std::atomic<std::uint64_t> frames_received{0};
  std::atomic<std::uint64_t> streams_opened{0};
  std::atomic<std::uint64_t> streams_active{0};
  std::atomic<std::uint64_t> udp_associations_opened{0};
  std::atomic<std::uint64_t> udp_associations_active{0};
  std::atomic<std::uint64_t> dns_messages{0};
  std::atomic<std::uint64_t> inbound_datagrams_dropped{0};
  std::atomic<std::uint64_t> inbound_datagrams_without_association{0};
  std::atomic<std::uint64_t> udp_duplicates{0};
  std::atomic<std::uint64_t> udp_stale{0};
  std::atomic<std::uint64_t> udp_inferred_losses{0};
  std::atomic<std::uint64_t> udp_reorder_recoveries{0};
};

using SessionCounter = std::atomic<std::uint64_t> SessionCounters::*;

// A point-in-time copy of a session's statistics.
struct SessionSnapshot {
  bool ended = false;
  Clock::duration path_age{};
  std::optional<std::chrono::microseconds> last_rtt;
  std::uint64_t payload_bytes_sent = 0;
  std::uint64_t frames_sent = 0;
  std::uint64_t payload_bytes_received = 0;
  std::uint64_t frames_received = 0;
  std::uint64_t streams_opened = 0;
  std::uint64_t streams_active = 0;
  std::uint64_t udp_associations_opened = 0;
  std::uint64_t udp_associations_active = 0;
  std::uint64_t dns_messages = 0;
  std::uint64_t inbound_datagrams_dropped = 0;
  std::uint64_t inbound_datagrams_without_association = 0;
  std::uint64_t udp_duplicates = 0;
  std::uint64_t udp_stale = 0;
  std::uint64_t udp_inferred_losses = 0;
  std::uint64_t udp_reorder_recoveries = 0;
  std::uint64_t rtt_samples = 0;
  std::uint64_t probes_expired = 0;
  std::uint64_t probes_skipped = 0;
  std::uint64_t empty_pongs = 0;
  std::uint64_t unmatched_pongs = 0;
  std::size_t outstanding_probes = 0;
  // Counters of a QUIC-native data plane; zero on framed sessions.
  std::uint64_t quic_datagrams_received = 0;
  std::uint64_t quic_malformed_datagrams = 0;
  std::uint64_t quic_rejected_fragments = 0;
  std::uint64_t quic_malformed_threshold_closes = 0;
  std::uint64_t quic_reassemblies_expired = 0;
  std::uint64_t quic_datagrams_delivered = 0;
  std::uint64_t quic_dropped_route_full = 0;
  std::uint64_t quic_dropped_route_closed = 0;
  std::uint64_t quic_dropped_budget = 0;
  std::uint64_t quic_dropped_without_route = 0;
};

class SessionStats {
 public:
  // `start` is when the session began: the path age counts from it.
  SessionStats(std::shared_ptr<SessionCounters> parent, std::chrono::nanoseconds probe_expiry, Clock::time_point start);

  // Adds to the session's counter and to the parent's.
  void add(SessionCounter counter, std::uint64_t amount = 1);
  void subtract(SessionCounter counter, std::uint64_t amount = 1);

  // Records the end once; later calls change nothing.
  void record_end(Clock::time_point now);
  bool ended() const { return end_time_.load(std::memory_order_acquire) != 0; }

  // Keepalive: a nonce to put in the next PING, or nullopt (the PING then goes out empty) when 4
  // probes are outstanding or the nonce is already in use. Expired probes are dropped first.
  std::optional<protocol::PingNonce> begin_probe(const protocol::PingNonce& nonce, Clock::time_point now);
  // Removes the probe with this nonce (its PING could not be sent).
  void forget_probe(std::span<const std::uint8_t> nonce);
  // Writer: stamps the send instant of the probe named by a 16-byte PING payload. Returns whether
  // the payload named an outstanding probe (an RTT PING).
  bool mark_probe_sent(std::span<const std::uint8_t> payload, Clock::time_point now);
  // Reader: an RTT PONG (a PONG that is not a fence answer).
  void on_pong(std::span<const std::uint8_t> payload, Clock::time_point now);

  SessionSnapshot snapshot(Clock::time_point now) const;
  const SessionCounters& counters() const { return own_; }

 private:
  struct Probe {
    protocol::PingNonce nonce;
    Clock::time_point created;
    std::optional<Clock::time_point> sent;
  };
  void drop_expired_locked(Clock::time_point now) const;

  const Clock::time_point start_;
  const std::chrono::nanoseconds probe_expiry_;
  std::shared_ptr<SessionCounters> parent_;
  SessionCounters own_;
  std::atomic<std::uint64_t> end_time_{0};  // microseconds since start + 1
  std::atomic<std::uint64_t> last_rtt_{0};  // microseconds + 1
  std::atomic<std::uint64_t> rtt_samples_{0};
  mutable std::atomic<std::uint64_t> probes_expired_{0};
  std::atomic<std::uint64_t> probes_skipped_{0};
  std::atomic<std::uint64_t> empty_pongs_{0};
  std::atomic<std::uint64_t> unmatched_pongs_{0};
  mutable std::mutex probes_mutex_;
  mutable std::deque<Probe> probes_;
};

// Holds one unit of an "active" counter (streams, associations) and gives it back when dropped.
class ActiveGuard {
 public:
  ActiveGuard() = default;
  ActiveGuard(std::shared_ptr<SessionStats> stats, SessionCounter counter);
  ActiveGuard(ActiveGuard&& other) noexcept { *this = std::move(other); }
  ActiveGuard& operator=(ActiveGuard&& other) noexcept;
  ~ActiveGuard() { release(); }
  void release();

 private:
  std::shared_ptr<SessionStats> stats_;
  SessionCounter counter_ = nullptr;
};

}  // namespace zav::session
