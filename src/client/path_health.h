#pragma once
// The path-health decision, apart from the timer that drives it: each check looks at the path's
// figures at `now`. Progress is a PONG of any kind or received payload; a path that shows none for
// the stall threshold has stalled, and one whose session ended is closed by its transport.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "client/supervisor.h"

namespace zav::client {

class PathHealth {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit PathHealth(Duration stall_threshold) : stall_threshold_(stall_threshold) {}

  // Why the path must end, if this check finds a reason. The first check only takes note: a path
  // handed over as already ended is seen by the next one.
  std::optional<std::string> on_tick(TimePoint now, const PathStatistics& statistics);

 private:
  using Progress = std::pair<std::uint64_t, std::uint64_t>;  // PONGs of every kind, payload received
  static Progress progress_of(const PathStatistics& statistics);

  Duration stall_threshold_;
  bool first_tick_ = true;
  std::optional<Progress> remembered_;
  TimePoint last_progress_{};
};

// "35 s" for whole seconds, else "250 ms".
std::string format_limit(Duration limit);

}  // namespace zav::client
