#pragma once
// Full Unicode lower-casing of UTF-8 text in the root locale (ICU), as application names from the
// split rules and from the system are compared. Bytes that are not UTF-8 become U+FFFD first.
#include <string>
#include <string_view>

namespace zav {

std::string lower_case(std::string_view utf8);

}  // namespace zav
