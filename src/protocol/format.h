#pragma once
// Fixed-width lower-case hexadecimal for the protocol's error messages.
#include <cstdint>
#include <string>

namespace zav::protocol {

inline std::string hex_digits(std::uint32_t value, int width) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = DIGITS[value & 0xf];
  return out;
}
inline std::string hex2(std::uint8_t value) { return hex_digits(value, 2); }
inline std::string hex4(std::uint16_t value) { return hex_digits(value, 4); }

}  // namespace zav::protocol
