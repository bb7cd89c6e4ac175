/*
 * Keeps a byte stream as a vector of owned blocks, filled at the back and drained from `head_`.
 * Every block from `head_` on holds at least one unread byte, and `size_` is the sum of those
 * bytes, so a non-empty queue has a non-empty front and the draining loops make progress. Whoever
 * removes bytes lowers `size_` first and then calls pop_front, which frees the block and tidies
 * the vector.
 */
#include "protocol/block_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zav::protocol {

std::size_t BlockQueue::append(std::span<const std::uint8_t> bytes) {
  std::size_t appended = 0;
  while (appended < bytes.size()) {
    // The first test also guards back(): a drained queue has no blocks at all. A large block that
    // was pushed has no room left, so the next append starts a new one.
    if (head_ == blocks_.size() || blocks_.back().end == blocks_.back().bytes.size()) {
      auto fresh = PayloadBuffer::allocate_for_overwrite(BLOCK_LEN);
      if (!fresh) break;
      blocks_.push_back({std::move(*fresh), 0, 0});
    }
    Block& last = blocks_.back();
    const std::size_t piece = std::min(bytes.size() - appended, last.bytes.size() - last.end);
    std::memcpy(last.bytes.data() + last.end, bytes.data() + appended, piece);
    last.end += piece;
    size_ += piece;
    appended += piece;
  }
  return appended;
}

bool BlockQueue::push(PayloadBuffer&& block) {
  if (block.size() < PUSH_MIN_LEN) {
    // On failure `block` keeps its contents while a prefix of them is already queued, so pushing
    // it again would repeat those bytes.
    if (append(block.bytes()) < block.size()) return false;
    block = PayloadBuffer();
    return true;
  }
  // Taken before the move below, which gives the buffer away.
  const std::size_t n = block.size();
  blocks_.push_back({std::move(block), 0, n});
  size_ += n;
  return true;
}

std::size_t BlockQueue::read(std::span<std::uint8_t> out) {
  std::size_t total = 0;
  while (total < out.size() && !empty()) {
    const auto piece = front().first(std::min(out.size() - total, front().size()));
    std::memcpy(out.data() + total, piece.data(), piece.size());
    consume(piece.size());
    total += piece.size();
  }
  return total;
}

std::size_t BlockQueue::take(std::span<PayloadBuffer> out) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < out.size() && !empty(); ++i) {
    Block& first = blocks_[head_];
    const std::size_t n = first.end - first.begin;
    // Source and destination can overlap, hence memmove. With begin 100 and end 300, the 200
    // unread bytes move to offset 0 and the buffer is then shrunk to 200.
    if (first.begin > 0) std::memmove(first.bytes.data(), first.bytes.data() + first.begin, n);
    first.bytes.shrink_to(n);
    out[i] = std::move(first.bytes);
    size_ -= n;
    total += n;
    // `first` must not be used after this, since pop_front may clear or shift the vector.
    pop_front();
  }
  return total;
}

std::span<const std::uint8_t> BlockQueue::front() const {
  if (empty()) return {};
  const Block& first = blocks_[head_];
  return first.bytes.bytes().subspan(first.begin, first.end - first.begin);
}

void BlockQueue::consume(std::size_t n) {
  // Asking for more than is queued empties the queue and ignores the excess.
  while (n > 0 && !empty()) {
    Block& first = blocks_[head_];
    const std::size_t piece = std::min(n, first.end - first.begin);
    first.begin += piece;
    size_ -= piece;
    n -= piece;
    if (first.begin == first.end) pop_front();
  }
}

void BlockQueue::clear() {
  blocks_.clear();
  head_ = 0;
  size_ = 0;
}

void BlockQueue::pop_front() {
  // Frees the memory now, as the slot itself can stay in the vector for some time.
  blocks_[head_++].bytes = PayloadBuffer();
  // The vector keeps its few slots: emptied, it starts over; otherwise the taken front is cut off
  // once it is the larger part, so popping stays cheap.
  if (head_ == blocks_.size()) {
    clear();
  } else if (head_ >= 8 && 2 * head_ >= blocks_.size()) {
    // With 20 slots the cut comes when `head_` reaches 10, and the ten remaining blocks move to
    // the front.
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

}  // namespace zav::protocol
