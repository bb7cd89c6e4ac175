/*
 * Sums byte ranges as native-order words in a 64-bit accumulator and reduces the total to 16 bits
 * only when the result is read. sum_ carries the state from one add to the next, and reading it
 * changes nothing, so a running total can be read and then extended.
 */
#include "netstack/checksum.h"

#include <bit>
#include <cstring>

namespace zav::netstack {

namespace {

// On overflow the wrapped sum is smaller than value, and the lost 2^64 returns as 1, which keeps
// the total unchanged modulo 0xffff.
inline std::uint64_t add_with_carry(std::uint64_t sum, std::uint64_t value) {
  sum += value;
  return sum + (sum < value ? 1 : 0);
}

// Each width is folded twice because the first pass can carry again: 0xffff0002 gives 0x10001,
// then 2.
inline std::uint16_t fold(std::uint64_t sum) {
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffu) + (sum >> 16);
  sum = (sum & 0xffffu) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// A native 16-bit word holding the two bytes in memory order.
inline std::uint16_t native_word(std::uint8_t first, std::uint8_t second) {
  std::uint8_t bytes[2] = {first, second};
  std::uint16_t word;
  std::memcpy(&word, bytes, 2);
  return word;
}

}  // namespace

void ChecksumAccumulator::add(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t sum = sum_;
  // Two independent accumulators hide the carry dependency chain on long buffers.
  std::uint64_t other = 0;
  while (n >= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    sum = add_with_carry(sum, a);
    other = add_with_carry(other, b);
    p += 16;
    n -= 16;
  }
  sum = add_with_carry(sum, other);
  if (n >= 8) {
    std::uint64_t a;
    std::memcpy(&a, p, 8);
    sum = add_with_carry(sum, a);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint32_t a;
    std::memcpy(&a, p, 4);
    sum = add_with_carry(sum, a);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    sum = add_with_carry(sum, native_word(p[0], p[1]));
    p += 2;
    n -= 2;
  }
  // The odd byte is paired with a zero after it, so bytes added later would be misaligned.
  if (n == 1) sum = add_with_carry(sum, native_word(p[0], 0));
  sum_ = sum;
}

void ChecksumAccumulator::add_u16(std::uint16_t value) {
  sum_ = add_with_carry(sum_, native_word(static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)));
}

std::uint16_t ChecksumAccumulator::finish() const {
  std::uint16_t native = static_cast<std::uint16_t>(~fold(sum_));
  // On little-endian hosts bytes 12 34 load as 0x3412; the complement 0xcbed is swapped to 0xedcb,
  // which is ~0x1234.
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::uint16_t>((native >> 8) | (native << 8));
  } else {
    return native;
  }
}

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
  ChecksumAccumulator acc;
  acc.add(bytes);
  return acc.finish();
}

}  // namespace zav::netstack
