#pragma once
// The splitmix64 finaliser: a cheap bijective mix that spreads every input bit over the whole
// word, for the stack's keyed initial sequence numbers and the hash of fragment keys.
// Header-only, so protocol/ may use it.
#include <cstdint>

namespace zav {

constexpr std::uint64_t splitmix64(std::uint64_t value) {
  value ^= value >> 30;
  value *= 0xbf58476d1ce4e5b9ull;
  value ^= value >> 27;
  value *= 0x94d049bb133111ebull;
  value ^= value >> 31;
  return value;
}

}  // namespace zav
