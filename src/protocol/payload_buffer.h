#pragma once
// The owning byte buffer of a frame payload. Unlike std::vector it does not zero the bytes of a
// buffer made for a reader to fill: allocate_for_overwrite() leaves them unset, and the code that
// asks for such a buffer writes every byte before anyone else sees it (a frame reader whose read
// ends early fails and drops the buffer). Every other way of making one copies given bytes, and
// copying from a container is explicit so that the packet path does not copy by accident.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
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
  explicit PayloadBuffer(std::span<const std::uint8_t> bytes)
      : bytes_(bytes.empty() ? nullptr : std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size())),
        size_(bytes.size()) {
    if (size_ > 0) std::memcpy(bytes_.get(), bytes.data(), size_);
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
      : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
  PayloadBuffer& operator=(PayloadBuffer&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // `size` bytes whose values are unset; nullopt when the memory is not available. The caller
  // writes every byte (or shrinks the buffer to what it wrote) before handing the buffer on.
  static std::optional<PayloadBuffer> allocate_for_overwrite(std::size_t size) {
    PayloadBuffer out;
    if (size == 0) return out;
    out.bytes_.reset(new (std::nothrow) std::uint8_t[size]);
    if (!out.bytes_) return std::nullopt;
    out.size_ = size;
    return out;
  }

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return bytes_.get(); }
  const std::uint8_t* end() const { return bytes_.get() + size_; }
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }
  std::span<std::uint8_t> writable_bytes() { return {bytes_.get(), size_}; }
  operator std::span<const std::uint8_t>() const { return bytes(); }  // NOLINT: a view, as from a vector

  // Keeps the first `size` bytes (size <= this->size()); the memory stays allocated.
  void shrink_to(std::size_t size) { size_ = std::min(size, size_); }

  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const PayloadBuffer& a, const PayloadBuffer& b) {
    return std::ranges::equal(a.bytes(), b.bytes());
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace zav::protocol
