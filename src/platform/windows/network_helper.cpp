// The network helper on Windows: Windows PowerShell from the system directory, the script passed
// as -EncodedCommand.
#include "platform/network_helper.h"

#include <windows.h>

#include "platform/windows/helper_process.h"
#include "platform/windows/powershell.h"
#include "platform/windows/win32.h"

namespace zav::platform {

Result<std::string, PlatformError> run_network_helper(std::string_view script, const HelperLimits& limits) {
  const std::wstring variable = windows::widen(windows::SYSTEM_ROOT_VARIABLE);
  const DWORD needed = GetEnvironmentVariableW(variable.c_str(), nullptr, 0);
  if (needed == 0) return unexpected(PlatformError(PlatformErrorKind::SystemDirectoryMissing));
  std::wstring system_root(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(variable.c_str(), system_root.data(), needed);
  if (length == 0 || length >= needed) return unexpected(PlatformError(PlatformErrorKind::SystemDirectoryMissing));
  system_root.resize(length);
  const std::wstring program = windows::widen(windows::powershell_program_path(windows::narrow(system_root)));
  return windows::run_helper_process(program, windows::powershell_arguments(script), limits);
}

Result<std::uint32_t, PlatformError> discover_physical_interface(const HelperLimits& limits) {
  const auto output = run_network_helper(windows::PHYSICAL_INTERFACE_SCRIPT, limits);
  if (!output) return unexpected(output.error());
  return parse_physical_interface_index(*output);
}

// The adapter is always "ZAV VPN", which the script checks itself.
Result<void, PlatformError> configure_tunnel_interface(std::uint32_t index, std::string_view,
                                                       const HelperLimits& limits) {
  if (index == 0) return unexpected(PlatformError(PlatformErrorKind::InvalidTunnelInterface));
  const auto output = run_network_helper(windows::tunnel_configuration_script(index), limits);
  if (!output) return unexpected(output.error());
  return {};
}

}  // namespace zav::platform
