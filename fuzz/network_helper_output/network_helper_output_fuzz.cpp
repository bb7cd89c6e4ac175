// What a network helper script printed, as the discovery reads it: the output checked and trimmed,
// then taken as the physical interface's index. Accepted output is UTF-8 within the limit with no
// white space at either end, and an accepted index is in range and is what the digits say.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/network_helper.h"

namespace {
constexpr std::size_t LIMIT = 4096;

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto output = zav::platform::finish_helper_output(std::string(reinterpret_cast<const char*>(data), size), LIMIT);
  if (!output) return 0;
  const std::string& text = *output;
  if (size > LIMIT || text.size() > size) std::abort();
  if (!text.empty() && (is_ascii_space(text.front()) || is_ascii_space(text.back()))) std::abort();
  const auto index = zav::platform::parse_physical_interface_index(text);
  if (!index) return 0;
  if (*index == 0 || *index > 16777215) std::abort();
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') std::abort();
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 16777215) std::abort();
  }
  if (value != *index) std::abort();
  return 0;
}
