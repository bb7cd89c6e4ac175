#include "platform/network_helper.h"

#include <limits>

#include "common/text.h"
#include "common/utf8.h"

namespace zav::platform {
namespace {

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
  const auto parsed = parse_unsigned(output, std::numeric_limits<std::uint32_t>::max());
  if (!parsed) return unexpected(PlatformError::parse(std::string(parsed.error())));
  const std::uint64_t value = *parsed;
  if (value == 0 || value > MAX_PHYSICAL_INTERFACE_INDEX) {
    return unexpected(PlatformError(PlatformErrorKind::PhysicalIndexRejected));
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace zav::platform
