#pragma once
// The system's wide strings (UTF-16, as the W functions take and return them) and UTF-8 text.
#include <string>
#include <string_view>

namespace zav::platform::windows {

// A surrogate that is not half of a pair becomes U+FFFD: Windows names need not be valid UTF-16.
std::string utf8_from_utf16(std::u16string_view text);

// Decodes UTF-8 leniently: a byte that does not start a valid sequence (decode_utf8_character,
// common/utf8.h) becomes U+FFFD and decoding goes on after it, so the result is always valid UTF-16.
std::u16string utf16_from_utf8(std::string_view text);

}  // namespace zav::platform::windows
