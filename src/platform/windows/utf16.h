#pragma once
// The system's wide strings (UTF-16, as the W functions return them) as UTF-8 text.
#include <string>
#include <string_view>

namespace zav::platform::windows {

// A surrogate that is not half of a pair becomes U+FFFD: Windows names need not be valid UTF-16.
std::string utf8_from_utf16(std::u16string_view text);

}  // namespace zav::platform::windows
