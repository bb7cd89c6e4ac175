#pragma once
// What every part of the Windows backend shares: the system's error codes as std::error_code with
// the system's own texts, owned handles, and wide strings. Windows only.
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zav::platform::windows {

// GetLastError, WSAGetLastError and status codes of the Win32 kind, with FormatMessage's text
// (libstdc++ of this toolchain knows only the C library's errno texts).
const std::error_category& win32_category();
std::error_code win32_error(DWORD code);
inline std::error_code last_error() { return win32_error(GetLastError()); }

// UTF-8 to the system's wide strings (a malformed sequence becomes U+FFFD) and back (a lone
// surrogate becomes U+FFFD).
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// A kernel handle closed once. INVALID_HANDLE_VALUE and null both mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace zav::platform::windows
