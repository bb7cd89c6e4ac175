#pragma once
// Which bytes beyond the next expected one a TCP receiver already holds: at most a fixed number of
// disjoint [start, end) ranges of offsets from the next expected byte, kept sorted. The bytes
// themselves sit in the receive buffer's free space; a range that does not fit is forgotten, and
// its bytes are simply overwritten later.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zav::netstack {

class OutOfOrderRanges {
 public:
  using Range = std::pair<std::uint32_t, std::uint32_t>;

  explicit OutOfOrderRanges(std::size_t max_ranges) : max_ranges_(max_ranges) {}

  // Bytes [start, end) arrived ahead of the next expected one (start > 0).
  void add(std::uint32_t start, std::uint32_t end);
  // Bytes [0, end) arrived in order: returns how many bytes are now contiguous from the next
  // expected one, with the ranges they reach, and renumbers the rest from the new next byte.
  std::uint32_t advance(std::uint32_t end);
  void clear() { ranges_.clear(); }

  std::size_t size() const { return ranges_.size(); }
  const std::vector<Range>& ranges() const { return ranges_; }

 private:
  std::vector<Range> ranges_;
  std::size_t max_ranges_;
};

}  // namespace zav::netstack
