#include "session/session_stats.h"

#include <algorithm>
#include <cstring>

namespace zav::session {

namespace {
constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_micros(Clock::duration elapsed) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return micros <= 0 ? 0 : static_cast<std::uint64_t>(micros);
}
std::uint64_t plus_one(std::uint64_t value) { return value == MAX_U64 ? MAX_U64 : value + 1; }
}  // namespace

void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  while (true) {
    const std::uint64_t next = current > MAX_U64 - amount ? MAX_U64 : current + amount;
    if (next == current || counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) return;
  }
}

void saturating_sub(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  while (true) {
    const std::uint64_t next = current < amount ? 0 : current - amount;
    if (next == current || counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) return;
  }
}

SessionStats::SessionStats(std::shared_ptr<SessionCounters> parent, std::chrono::nanoseconds probe_expiry,
                           Clock::time_point start)
    : start_(start), probe_expiry_(probe_expiry), parent_(std::move(parent)) {}

void SessionStats::add(SessionCounter counter, std::uint64_t amount) {
  saturating_add(own_.*counter, amount);
  if (parent_) saturating_add((*parent_).*counter, amount);
}

void SessionStats::subtract(SessionCounter counter, std::uint64_t amount) {
  saturating_sub(own_.*counter, amount);
  if (parent_) saturating_sub((*parent_).*counter, amount);
}

void SessionStats::record_end(Clock::time_point now) {
  std::uint64_t expected = 0;
  end_time_.compare_exchange_strong(expected, plus_one(saturating_micros(now - start_)),
                                    std::memory_order_acq_rel);
}

void SessionStats::drop_expired_locked(Clock::time_point now) const {
  const auto before = probes_.size();
  std::erase_if(probes_, [&](const Probe& probe) { return now - probe.sent.value_or(probe.created) >= probe_expiry_; });
  if (const auto dropped = before - probes_.size(); dropped > 0) saturating_add(probes_expired_, dropped);
}

std::optional<protocol::PingNonce> SessionStats::begin_probe(const protocol::PingNonce& nonce, Clock::time_point now) {
  std::lock_guard lock(probes_mutex_);
  drop_expired_locked(now);
  const bool reused = std::any_of(probes_.begin(), probes_.end(), [&](const Probe& p) { return p.nonce == nonce; });
  if (probes_.size() >= MAX_OUTSTANDING_PROBES || reused) {
    saturating_add(probes_skipped_, 1);
    return std::nullopt;
  }
  probes_.push_back({nonce, now, std::nullopt});
  return nonce;
}

void SessionStats::forget_probe(std::span<const std::uint8_t> nonce) {
  std::lock_guard lock(probes_mutex_);
  std::erase_if(probes_, [&](const Probe& p) { return std::equal(p.nonce.begin(), p.nonce.end(), nonce.begin(), nonce.end()); });
}

bool SessionStats::mark_probe_sent(std::span<const std::uint8_t> payload, Clock::time_point now) {
  if (payload.size() != protocol::PING_NONCE_LEN) return false;
  std::lock_guard lock(probes_mutex_);
  for (auto& probe : probes_) {
    if (std::equal(probe.nonce.begin(), probe.nonce.end(), payload.begin())) {
      probe.sent = now;
      return true;
    }
  }
  return false;
}

void SessionStats::on_pong(std::span<const std::uint8_t> payload, Clock::time_point now) {
  std::lock_guard lock(probes_mutex_);
  drop_expired_locked(now);
  if (payload.empty()) {
    saturating_add(empty_pongs_, 1);
    return;
  }
  if (payload.size() == protocol::PING_NONCE_LEN) {
    auto it = std::find_if(probes_.begin(), probes_.end(), [&](const Probe& p) {
      return p.sent && std::equal(p.nonce.begin(), p.nonce.end(), payload.begin());
    });
    if (it != probes_.end()) {
      const auto sample = saturating_micros(now - *it->sent);
      probes_.erase(it);
      last_rtt_.store(plus_one(sample), std::memory_order_release);
      saturating_add(rtt_samples_, 1);
      return;
    }
  }
  saturating_add(unmatched_pongs_, 1);
}

SessionSnapshot SessionStats::snapshot(Clock::time_point now) const {
  SessionSnapshot s;
  const auto end = end_time_.load(std::memory_order_acquire);
  s.ended = end != 0;
  s.path_age = s.ended ? std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(end - 1)) : now - start_;
  if (const auto rtt = last_rtt_.load(std::memory_order_acquire); rtt != 0) s.last_rtt = std::chrono::microseconds(rtt - 1);
  const auto read = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  s.payload_bytes_sent = read(own_.payload_bytes_sent);
  s.frames_sent = read(own_.frames_sent);
  s.payload_bytes_received = read(own_.payload_bytes_received);
  s.frames_received = read(own_.frames_received);
  s.streams_opened = read(own_.streams_opened);
  s.streams_active = read(own_.streams_active);
  s.udp_associations_opened = read(own_.udp_associations_opened);
  s.udp_associations_active = read(own_.udp_associations_active);
  s.dns_messages = read(own_.dns_messages);
  s.inbound_datagrams_dropped = read(own_.inbound_datagrams_dropped);
  s.inbound_datagrams_without_association = read(own_.inbound_datagrams_without_association);
  s.udp_duplicates = read(own_.udp_duplicates);
  s.udp_stale = read(own_.udp_stale);
  s.udp_inferred_losses = read(own_.udp_inferred_losses);
  s.udp_reorder_recoveries = read(own_.udp_reorder_recoveries);
  s.rtt_samples = read(rtt_samples_);
  s.empty_pongs = read(empty_pongs_);
  s.unmatched_pongs = read(unmatched_pongs_);
  s.probes_skipped = read(probes_skipped_);
  {
    // Counting outstanding probes prunes expired ones, as every other use of the table does.
    std::lock_guard lock(probes_mutex_);
    drop_expired_locked(now);
    s.outstanding_probes = probes_.size();
  }
  s.probes_expired = read(probes_expired_);
  return s;
}

ActiveGuard::ActiveGuard(std::shared_ptr<SessionStats> stats, SessionCounter counter)
    : stats_(std::move(stats)), counter_(counter) {
  stats_->add(counter_);
}

ActiveGuard& ActiveGuard::operator=(ActiveGuard&& other) noexcept {
  if (this != &other) {
    release();
    stats_ = std::move(other.stats_);
    counter_ = other.counter_;
    other.stats_.reset();
  }
  return *this;
}

void ActiveGuard::release() {
  if (stats_) stats_->subtract(counter_);
  stats_.reset();
}

}  // namespace zav::session
