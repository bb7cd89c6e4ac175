#include "netstack/tcp_timers.h"

namespace zav::netstack {

std::optional<Instant> TcpTimers::next_deadline(std::optional<TcpTimer> ignored) const {
  std::uint8_t considered = running_;
  if (ignored) considered &= static_cast<std::uint8_t>(~bit(*ignored));
  std::optional<Instant> next;
  for (std::size_t i = 0; i < COUNT; ++i) {
    if ((considered & (1u << i)) && (!next || at_[i] < *next)) next = at_[i];
  }
  return next;
}

}  // namespace zav::netstack
