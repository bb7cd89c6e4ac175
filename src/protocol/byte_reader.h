#pragma once
// Checked reads and plain writes of the wire formats' big-endian fields. Every decoder takes its
// input through a ByteReader: a read past the end yields nothing, and so does every read after it,
// so a decoder can only trust fields it actually got; done() tells whether the input held exactly
// what was read, no less and no more.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_order.h"

namespace zav::protocol {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::uint8_t> u8() {
    if (!take(1)) return std::nullopt;
    return bytes_[position_ - 1];
  }
  std::optional<std::uint16_t> u16() { return load<std::uint16_t, 2>(load_be16); }
  std::optional<std::uint32_t> u32() { return load<std::uint32_t, 4>(load_be32); }
  std::optional<std::uint64_t> u64() { return load<std::uint64_t, 8>(load_be64); }

  // The next `n` bytes, viewed in place.
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (!take(n)) return std::nullopt;
    return bytes_.subspan(position_ - n, n);
  }
  template <std::size_t N>
  std::optional<std::array<std::uint8_t, N>> array() {
    if (!take(N)) return std::nullopt;
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), bytes_.data() + position_ - N, N);
    return out;
  }
  // Everything not read yet (nothing after a failed read).
  std::span<const std::uint8_t> rest() {
    if (failed_) return {};
    const auto out = bytes_.subspan(position_);
    position_ = bytes_.size();
    return out;
  }

  std::size_t remaining() const { return failed_ ? 0 : bytes_.size() - position_; }
  bool done() const { return !failed_ && position_ == bytes_.size(); }

 private:
  // Moves past `n` bytes, or fails the reader for good.
  bool take(std::size_t n) {
    if (failed_ || bytes_.size() - position_ < n) {
      failed_ = true;
      return false;
    }
    position_ += n;
    return true;
  }
  template <typename T, std::size_t N>
  std::optional<T> load(T (*decode)(const std::uint8_t*)) {
    if (!take(N)) return std::nullopt;
    return decode(bytes_.data() + position_ - N);
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

// Appends big-endian fields to a buffer.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  ByteWriter& u8(std::uint8_t value) {
    out_.push_back(value);
    return *this;
  }
  ByteWriter& u16(std::uint16_t value) { return store<2>(value, store_be16); }
  ByteWriter& u32(std::uint32_t value) { return store<4>(value, store_be32); }
  ByteWriter& u64(std::uint64_t value) { return store<8>(value, store_be64); }
  ByteWriter& bytes(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }

 private:
  template <std::size_t N, typename T>
  ByteWriter& store(T value, void (*encode)(std::uint8_t*, T)) {
    const std::size_t at = out_.size();
    out_.resize(at + N);
    encode(out_.data() + at, value);
    return *this;
  }

  std::vector<std::uint8_t>& out_;
};

}  // namespace zav::protocol
