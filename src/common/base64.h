#pragma once
// Base64 with the standard and URL-safe alphabets, with or without padding. Decoding is strict:
// only the chosen alphabet, padding exactly as the mode says, and zero bits after the last
// character, so the only text that decodes to given bytes is the one encode() gives.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zav {

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding { Required, None };

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding);

// The decoded bytes, or nullopt when the text is not canonical in that alphabet and padding mode.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                       Base64Padding padding);

}  // namespace zav
