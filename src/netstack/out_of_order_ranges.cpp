#include "netstack/out_of_order_ranges.h"

#include <algorithm>

namespace zav::netstack {

void OutOfOrderRanges::add(std::uint32_t start, std::uint32_t end) {
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), std::make_pair(start, end));
  if (it != ranges_.begin() && std::prev(it)->second >= start) --it;
  if (it == ranges_.end() || it->first > end) {
    if (ranges_.size() >= max_ranges_) return;
    ranges_.insert(it, {start, end});
    return;
  }
  it->first = std::min(it->first, start);
  it->second = std::max(it->second, end);
  auto next = std::next(it);
  while (next != ranges_.end() && next->first <= it->second) {
    it->second = std::max(it->second, next->second);
    next = ranges_.erase(next);
  }
}

std::uint32_t OutOfOrderRanges::advance(std::uint32_t end) {
  std::uint32_t contiguous = end;
  while (!ranges_.empty() && ranges_.front().first <= contiguous) {
    contiguous = std::max(contiguous, ranges_.front().second);
    ranges_.erase(ranges_.begin());
  }
  for (auto& range : ranges_) {
    range.first -= contiguous;
    range.second -= contiguous;
  }
  return contiguous;
}

}  // namespace zav::netstack
