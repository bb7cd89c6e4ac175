#pragma once
// The owning byte buffer of a frame payload. Unlike std::vector it does not zero the bytes of a
// buffer made for a reader to fill: allocate_for_overwrite() leaves them unset, and the code that
// asks for such a buffer writes every byte before anyone else sees it (a frame reader whose read
// ends early fails and drops the buffer). Every other way of making one copies given bytes, and
// copying from a container is explicit so that the packet path does not copy by accident. The
// copying constructors throw std::bad_alloc; code that must not throw copies with copy_payload
// (frame.h), which reports the failure as a value.
// Buffers of POOLED_LEN bytes (a full stream chunk, the common size on the packet path) come from
// and go back to a small per-thread cache of blocks, so bulk transfers do not pay the allocator for
// every chunk.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace zav::protocol {

class PayloadBuffer {
 public:
  PayloadBuffer() = default;
  PayloadBuffer(std::initializer_list<std::uint8_t> bytes) : PayloadBuffer(std::span(bytes.begin(), bytes.size())) {}
  explicit PayloadBuffer(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    bytes_ = acquire(bytes.size());  // throws std::bad_alloc, as a container's copy would
    if (bytes_ == nullptr) throw std::bad_alloc();
    size_ = capacity_ = bytes.size();
    std::memcpy(bytes_, bytes.data(), size_);
  }
  // A copy of any contiguous byte container (std::vector, std::array, std::string of bytes).
  template <std::ranges::contiguous_range R>
    requires std::same_as<std::remove_cv_t<std::ranges::range_value_t<R>>, std::uint8_t> &&
             (!std::same_as<std::remove_cvref_t<R>, PayloadBuffer>)
  explicit PayloadBuffer(const R& bytes) : PayloadBuffer(std::span<const std::uint8_t>(std::ranges::data(bytes), std::ranges::size(bytes))) {}

  PayloadBuffer(const PayloadBuffer& other) : PayloadBuffer(other.bytes()) {}
  PayloadBuffer& operator=(const PayloadBuffer& other) {
    if (this != &other) *this = PayloadBuffer(other);
    return *this;
  }
  PayloadBuffer(PayloadBuffer&& other) noexcept
      : bytes_(std::exchange(other.bytes_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PayloadBuffer& operator=(PayloadBuffer&& other) noexcept {
    if (this != &other) {
      release(bytes_, capacity_);
      bytes_ = std::exchange(other.bytes_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~PayloadBuffer() { release(bytes_, capacity_); }

  static constexpr std::size_t POOLED_LEN = 16384;

  // `size` bytes whose values are unset; nullopt when the memory is not available. The caller
  // writes every byte (or shrinks the buffer to what it wrote) before handing the buffer on.
  static std::optional<PayloadBuffer> allocate_for_overwrite(std::size_t size) {
    PayloadBuffer out;
    if (size == 0) return out;
    out.bytes_ = acquire(size);
    if (out.bytes_ == nullptr) return std::nullopt;
    out.size_ = out.capacity_ = size;
    return out;
  }

  std::uint8_t* data() { return bytes_; }
  const std::uint8_t* data() const { return bytes_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return bytes_; }
  const std::uint8_t* end() const { return bytes_ + size_; }
  std::span<const std::uint8_t> bytes() const { return {bytes_, size_}; }
  std::span<std::uint8_t> writable_bytes() { return {bytes_, size_}; }
  operator std::span<const std::uint8_t>() const { return bytes(); }  // NOLINT: a view, as from a vector

  // Keeps the first `size` bytes (size <= this->size()); the memory stays allocated.
  void shrink_to(std::size_t size) { size_ = std::min(size, size_); }

  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const PayloadBuffer& a, const PayloadBuffer& b) {
    return std::ranges::equal(a.bytes(), b.bytes());
  }

 private:
  // `capacity` bytes of unset memory (nullptr when there is none), and their return.
  static std::uint8_t* acquire(std::size_t capacity);
  static void release(std::uint8_t* bytes, std::size_t capacity) noexcept;

  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace zav::protocol
