#pragma once
// The Internet checksum (RFC 1071) summed eight bytes at a time. Ones' complement addition is
// independent of word size and byte order, so the sum runs over native 64-bit words and is turned
// into network order once at the end.
#include <cstddef>
#include <cstdint>
#include <span>

namespace zav::netstack {

class ChecksumAccumulator {
 public:
  // Adds bytes. Only the last span of a sequence may have an odd length.
  void add(std::span<const std::uint8_t> bytes);
  // Adds a 16-bit value given in host order (a pseudo-header length or protocol).
  void add_u16(std::uint16_t value);
  // The checksum field value (host order, store it big-endian): the complement of the sum.
  std::uint16_t finish() const;
  // True when the bytes added include a correct checksum field.
  bool verifies() const { return finish() == 0; }

 private:
  std::uint64_t sum_ = 0;
};

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

}  // namespace zav::netstack
