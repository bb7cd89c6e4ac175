#pragma once
// Unicode lower-casing of UTF-8 text, as application names from the split rules and from the system
// are compared: the root locale's full mapping (ICU) on Linux, the invariant locale's mapping of
// the system (LCMapStringEx) on Windows. Bytes that are not UTF-8 become U+FFFD first.
#include <string>
#include <string_view>

namespace zav {

std::string lower_case(std::string_view utf8);

}  // namespace zav
