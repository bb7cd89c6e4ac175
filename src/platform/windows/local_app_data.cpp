#include <windows.h>

#include <string>

#include "common/environment.h"

namespace zav {

// The process's own environment block, read wide: a folder name outside the ANSI code page stays
// intact, and a change made with SetEnvironmentVariableW is seen (the C runtime's copy is not).
std::optional<std::filesystem::path> local_app_data() {
  const DWORD needed = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (needed <= 1) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), needed);
  if (length == 0 || length >= needed) return std::nullopt;
  value.resize(length);
  return std::filesystem::path(value);
}

}  // namespace zav
