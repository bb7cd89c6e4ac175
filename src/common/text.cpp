#include "common/text.h"

#include <algorithm>

#include "common/utf8.h"

namespace zav {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The length of the white-space character that ends `text`, or 0.
std::size_t trailing_white_space(std::string_view text) {
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const auto character = decode_utf8_character(text.substr(text.size() - length));
    if (character && character->length == length) return is_white_space(character->code_point) ? length : 0;
  }
  return 0;
}

// `value` followed by the decimal digit `c`; false (and `value` spoilt) when that exceeds `max`.
bool append_digit(std::uint64_t& value, char c, std::uint64_t max) {
  const auto digit = static_cast<std::uint64_t>(c - '0');
  if (value > max / 10) return false;
  value *= 10;
  if (digit > max - value) return false;
  value += digit;
  return true;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (const auto character = decode_utf8_character(text)) {
    if (!is_white_space(character->code_point)) break;
    text.remove_prefix(character->length);
  }
  while (const std::size_t length = trailing_white_space(text)) text.remove_suffix(length);
  return text;
}

std::optional<std::uint32_t> parse_dotted_quad(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    std::uint32_t value = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text.front() == '0')) return std::nullopt;
    address = (address << 8) | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::optional<std::uint64_t> parse_digits(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (!append_digit(value, c, max)) return std::nullopt;
  }
  return value;
}

Result<std::uint64_t, std::string_view> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return unexpected(std::string_view("cannot parse integer from empty string"));
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return unexpected(std::string_view("invalid digit found in string"));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return unexpected(std::string_view("invalid digit found in string"));
    if (!append_digit(value, c, max)) return unexpected(std::string_view("number too large to fit in target type"));
  }
  return value;
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char c, char l) {
    return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == l;
  });
}

}  // namespace zav
