#pragma once
// The per-user application data folder (%LOCALAPPDATA%), where the split rules file and the
// diagnostics log live. On Windows the variable is read through the wide interface, so a profile
// path outside the ANSI code page arrives whole.
#include <filesystem>
#include <optional>

namespace zav {

// The folder LOCALAPPDATA names, or nullopt when it is unset or empty.
std::optional<std::filesystem::path> local_app_data();

}  // namespace zav
