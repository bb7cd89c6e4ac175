#pragma once
// A fixed-capacity byte ring. Besides append and consume it can write into its free space at an
// offset without committing (out-of-order TCP data) and expose readable bytes as at most two spans
// (segments built straight from the send buffer).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace zav::netstack {

class RingBuffer {
 public:
  RingBuffer() = default;
  explicit RingBuffer(std::size_t capacity) { allocate(capacity); }

  // Allocates storage (dropping any content). Separate from construction so that connections that
  // never get established do not hold buffers.
  void allocate(std::size_t capacity) {
    storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);  // no zeroing: written before read
    capacity_ = capacity;
    head_ = 0;
    size_ = 0;
  }
  // Takes over `storage` of `capacity` bytes (dropping any content).
  void adopt(std::unique_ptr<std::uint8_t[]> storage, std::size_t capacity) {
    storage_ = std::move(storage);
    capacity_ = storage_ ? capacity : 0;
    head_ = 0;
    size_ = 0;
  }
  bool allocated() const { return storage_ != nullptr; }
  // Gives the storage up (to the caller, for reuse); the ring is then empty with no room until
  // allocated again.
  std::unique_ptr<std::uint8_t[]> release() {
    capacity_ = head_ = size_ = 0;
    return std::move(storage_);
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }
  std::size_t free() const { return capacity_ - size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == capacity_; }

  std::size_t write(std::span<const std::uint8_t> bytes) {
    std::size_t n = write_at(0, bytes);
    size_ += n;
    return n;
  }

  // Copies into the free space starting `offset` bytes past the readable end; returns how many
  // bytes fit. The bytes become readable only through commit().
  std::size_t write_at(std::size_t offset, std::span<const std::uint8_t> bytes) {
    if (offset >= free()) return 0;
    std::size_t n = std::min(bytes.size(), free() - offset);
    copy_in(size_ + offset, bytes.first(n));
    return n;
  }
  void commit(std::size_t n) { size_ += std::min(n, free()); }

  std::size_t read(std::span<std::uint8_t> out) {
    std::size_t n = peek(0, out);
    discard(n);
    return n;
  }

  std::size_t peek(std::size_t offset, std::span<std::uint8_t> out) const {
    auto [first, second] = readable(offset, out.size());
    if (!first.empty()) std::memcpy(out.data(), first.data(), first.size());
    if (!second.empty()) std::memcpy(out.data() + first.size(), second.data(), second.size());
    return first.size() + second.size();
  }

  void discard(std::size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    // The head never jumps back when the ring empties: out-of-order bytes may already sit in the
    // free space at their final positions.
    head_ = wrap(head_ + n);
  }

  // Up to `length` readable bytes starting `offset` bytes in, as two spans (the second is empty
  // unless the range wraps).
  std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> readable(std::size_t offset,
                                                                                   std::size_t length) const {
    if (offset >= size_) return {};
    length = std::min(length, size_ - offset);
    std::size_t start = wrap(head_ + offset);
    std::size_t first = std::min(length, capacity_ - start);
    return {{storage_.get() + start, first}, {storage_.get(), length - first}};
  }

 private:
  std::size_t wrap(std::size_t index) const { return index >= capacity_ ? index - capacity_ : index; }

  void copy_in(std::size_t logical_offset, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    std::size_t start = wrap(head_ + logical_offset);
    std::size_t first = std::min(bytes.size(), capacity_ - start);
    std::memcpy(storage_.get() + start, bytes.data(), first);
    if (first < bytes.size()) std::memcpy(storage_.get(), bytes.data() + first, bytes.size() - first);
  }

  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zav::netstack
