#pragma once
// Decoding one UTF-8 character strictly: a sequence counts only when it is the shortest form of a
// Unicode scalar value, so overlong forms, surrogates (U+D800..U+DFFF) and values above U+10FFFF
// are not characters. Header-only, so that the pure protocol code can use it too.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace zav {

struct Utf8Character {
  char32_t code_point;
  std::size_t length;  // 1..4 bytes
};

// The character at the front of `text`, or nullopt when `text` is empty or does not start with a
// valid sequence: a continuation byte, a byte that never starts one, a lead byte without all its
// continuation bytes (10xxxxxx), or a sequence that does not encode a scalar value in shortest form.
inline std::optional<Utf8Character> decode_utf8_character(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return Utf8Character{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3f);
  }
  // The smallest value each length may carry; anything below has a shorter form.
  constexpr std::array<char32_t, 5> smallest = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
  return Utf8Character{value, length};
}

// The position of the first byte that does not start a valid UTF-8 sequence, or npos.
inline std::size_t first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto character = decode_utf8_character(text.substr(i));
    if (!character) return i;
    i += character->length;
  }
  return std::string_view::npos;
}

}  // namespace zav
