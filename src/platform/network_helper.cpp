#include "platform/network_helper.h"

#include <limits>

namespace zav::platform {
namespace {

// The position of the first byte that does not start a valid UTF-8 sequence (overlong forms,
// surrogates and values above U+10FFFF are invalid), or npos.
std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07;
    } else {
      return i;
    }
    if (i + length > text.size()) return i;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return i;
      value = (value << 6) | (next & 0x3F);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return i;
    i += length;
  }
  return std::string_view::npos;
}

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Result<std::string, PlatformError> finish_helper_output(std::string output, std::size_t max_output) {
  if (output.size() > max_output) return unexpected(PlatformError(PlatformErrorKind::HelperOutputLimit));
  if (const std::size_t bad = first_invalid_utf8(output); bad != std::string_view::npos) {
    return unexpected(PlatformError::utf8("invalid UTF-8 sequence at byte " + std::to_string(bad)));
  }
  std::size_t begin = 0;
  std::size_t end = output.size();
  while (begin < end && is_white_space(output[begin])) ++begin;
  while (end > begin && is_white_space(output[end - 1])) --end;
  return output.substr(begin, end - begin);
}

Result<std::uint32_t, PlatformError> parse_physical_interface_index(std::string_view output) {
  std::string_view digits = output;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (output.empty()) return unexpected(PlatformError::parse("cannot parse integer from empty string"));
  if (digits.empty()) return unexpected(PlatformError::parse("invalid digit found in string"));
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return unexpected(PlatformError::parse("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return unexpected(PlatformError::parse("number too large to fit in target type"));
    }
  }
  if (value == 0 || value > kMaxPhysicalInterfaceIndex) {
    return unexpected(PlatformError(PlatformErrorKind::PhysicalIndexRejected));
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace zav::platform
