#pragma once
// Decoding one UTF-8 character strictly: a sequence counts only when it is the shortest form of a
// Unicode scalar value, so overlong forms, surrogates (U+D800..U+DFFF) and values above U+10FFFF
// are not characters.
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
std::optional<Utf8Character> decode_utf8_character(std::string_view text);

// The position of the first byte that does not start a valid UTF-8 sequence, or npos.
std::size_t first_invalid_utf8(std::string_view text);

}  // namespace zav
