#pragma once
// The TUN adapter's interface name: a setting, inserted into the configuration script, so it is
// limited to characters that are inert in a shell and valid in an interface name.
#include <string_view>

namespace zav::platform {

inline constexpr std::string_view DEFAULT_ADAPTER_NAME = "zav0";
inline constexpr std::size_t ADAPTER_NAME_MAX_LENGTH = 15;

// 1..=15 characters of [A-Za-z0-9._-], not starting with '-', and not "." or "..".
bool is_valid_adapter_name(std::string_view name);

}  // namespace zav::platform
