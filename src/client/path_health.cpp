#include "client/path_health.h"

namespace zav::client {

PathHealth::Progress PathHealth::progress_of(const PathStatistics& s) {
  std::uint64_t pongs = s.rtt_samples;
  for (std::uint64_t counter : {s.empty_pongs, s.unmatched_pongs}) {
    pongs = pongs > UINT64_MAX - counter ? UINT64_MAX : pongs + counter;
  }
  return Progress{pongs, s.payload_bytes_received};
}

std::optional<std::string> PathHealth::on_tick(TimePoint now, const PathStatistics& statistics) {
  if (first_tick_) {
    first_tick_ = false;
    if (!statistics.ended) {
      remembered_ = progress_of(statistics);
      last_progress_ = now;
    }
    return std::nullopt;
  }
  if (statistics.ended) return "path closed by transport";
  if (!remembered_ || progress_of(statistics) != *remembered_) {
    remembered_ = progress_of(statistics);
    last_progress_ = now;
    return std::nullopt;
  }
  if (now - last_progress_ >= stall_threshold_) return "no PONG or data for " + format_limit(stall_threshold_);
  return std::nullopt;
}

std::string format_limit(Duration limit) {
  using std::chrono::duration_cast;
  const auto milliseconds = duration_cast<std::chrono::milliseconds>(limit).count();
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + " s";
  return std::to_string(milliseconds) + " ms";
}

}  // namespace zav::client
