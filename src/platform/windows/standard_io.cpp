#include "platform/standard_io.h"

#include <windows.h>

#include "platform/windows/win32.h"

namespace zav::platform {

NativeStream standard_input() { return GetStdHandle(STD_INPUT_HANDLE); }
NativeStream standard_output() { return GetStdHandle(STD_OUTPUT_HANDLE); }
NativeStream standard_error() { return GetStdHandle(STD_ERROR_HANDLE); }

// A pipe whose writer has gone is the end of the stream.
Result<std::size_t, std::string> read_some(NativeStream stream, std::span<std::uint8_t> out) {
  DWORD got = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(out.size(), MAXDWORD));
  if (ReadFile(stream, out.data(), wanted, &got, nullptr)) return static_cast<std::size_t>(got);
  const DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
  return unexpected(windows::win32_error(error).message());
}

// Windows raises no signal for a closed pipe: the write fails with ERROR_NO_DATA or
// ERROR_BROKEN_PIPE.
Result<void, std::string> write_all(NativeStream stream, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    DWORD count = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, MAXDWORD));
    if (!WriteFile(stream, bytes.data() + written, chunk, &count, nullptr)) {
      return unexpected(windows::last_error().message());
    }
    if (count == 0) return unexpected(windows::win32_error(ERROR_WRITE_FAULT).message());
    written += count;
  }
  return {};
}

}  // namespace zav::platform
