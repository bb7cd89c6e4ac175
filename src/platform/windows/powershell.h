#pragma once
// The Windows network helper's texts: the two PowerShell scripts, the program path and the
// arguments with the script encoded for -EncodedCommand. Pure, so they are tested on every build;
// the Windows backend adds only the process calls (CREATE_NO_WINDOW, piped standard output).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zav::platform::windows {

inline constexpr std::uint32_t CREATE_NO_WINDOW_FLAG = 0x08000000;
inline constexpr std::string_view SYSTEM_ROOT_VARIABLE = "SystemRoot";
inline constexpr std::string_view POWER_SHELL_RELATIVE_PATH = "System32/WindowsPowerShell/v1.0/powershell.exe";

// Selects, among the IPv4 default routes of up physical adapters, the lowest metric, and writes
// that route's interface index without a newline; throws when there is none.
extern const std::string_view PHYSICAL_INTERFACE_SCRIPT;

// The adapter configuration with `index` inserted, in decimal, at each of its twelve places.
std::string tunnel_configuration_script(std::uint32_t index);

// UTF-16LE of the (UTF-8) script, then standard Base64 with padding.
std::string encode_powershell_command(std::string_view script);

// The SystemRoot directory joined with the relative path (which keeps its forward slashes).
std::string powershell_program_path(std::string_view system_root);

// "-NoProfile", "-NonInteractive", "-EncodedCommand", the encoded script.
std::vector<std::string> powershell_arguments(std::string_view script);

}  // namespace zav::platform::windows
