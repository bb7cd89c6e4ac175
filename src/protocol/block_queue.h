#pragma once
// Bytes in flight between two parts of the packet path, held in a queue of owned blocks rather
// than copied into a ring: whole blocks move in (push) and out (take) without copying, and only
// the parts that produce or consume plain bytes copy (append, read, front/consume). Blocks made
// here are BLOCK_LEN bytes (pooled, see payload_buffer.h), allocated as bytes arrive and released
// as they leave, so an empty queue holds no block. Not thread-safe: its owner locks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/payload_buffer.h"

namespace zav::protocol {

class BlockQueue {
 public:
  static constexpr std::size_t BLOCK_LEN = PayloadBuffer::POOLED_LEN;
  // A pushed block smaller than this is copied into the last block's room (or a new block), so a
  // queue of `n` bytes holds at most about 2 * n / PUSH_MIN_LEN + 1 blocks however small the
  // blocks that come in.
  static constexpr std::size_t PUSH_MIN_LEN = 4096;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Copies `bytes` after the last byte, into the last block's room and new blocks. Returns how
  // many were appended: fewer only when no memory was left for a block.
  std::size_t append(std::span<const std::uint8_t> bytes);
  // Moves `block` in after the last byte (copies it when it is small, see PUSH_MIN_LEN). False
  // when a copy ran out of memory part-way: the queue's owner then gives the stream up.
  bool push(PayloadBuffer&& block);

  // Copies up to out.size() bytes out, oldest first, and drops them.
  std::size_t read(std::span<std::uint8_t> out);
  // Moves whole blocks out, oldest first, into the leading elements of `out`; returns the bytes
  // moved. A block a read has started on is moved up first.
  std::size_t take(std::span<PayloadBuffer> out);
  // The oldest bytes, one block's worth at most (empty when the queue is), and their removal.
  std::span<const std::uint8_t> front() const;
  void consume(std::size_t n);

  void clear();

 private:
  struct Block {
    PayloadBuffer bytes;  // [begin, end) hold queued bytes; past `end` is room for appends
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  void pop_front();

  std::vector<Block> blocks_;  // blocks_[head_] is the oldest
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zav::protocol
