#pragma once
// Where the Windows tests find their helpers: beside the test executable.
#include <windows.h>

#include <string>

namespace zav::platform::windows::test {

inline std::wstring test_directory() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  path.resize(path.find_last_of(L"\\/"));
  return path;
}

}  // namespace zav::platform::windows::test
