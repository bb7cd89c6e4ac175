#pragma once
// Byte-string helpers shared by the protocol tests.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace zav::protocol::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace zav::protocol::test
