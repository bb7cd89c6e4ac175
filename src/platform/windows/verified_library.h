#pragma once
// Loading a DLL only if its bytes have the expected SHA-256 digest. The file is opened once with
// read sharing only, so no one can write, rename or delete it while it is read, hashed and
// loaded: the library that LoadLibraryExW maps is the one that was checked. Windows only.
#include <windows.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/platform_error.h"
#include "platform/windows/win32.h"

namespace zav::platform::windows {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 by the system's cryptography provider (BCrypt), or its error.
Result<Sha256Digest, std::error_code> sha256(std::span<const std::uint8_t> bytes);

// An open file whose writers are locked out for as long as this lives, with its whole content.
struct LockedFile {
  UniqueHandle handle;
  std::vector<std::uint8_t> bytes;
};

// Opens `path` for reading, denying write and delete sharing, and reads it whole. Errors are the
// system's (Os).
Result<LockedFile, PlatformError> read_locked(const std::wstring& path);

// read_locked, the digest compared with `expected` ("Wintun DLL integrity mismatch": nothing is
// loaded), then LoadLibraryExW with `load_flags` while the file is still locked ("Wintun DLL load
// failed" with the system's error).
Result<HMODULE, PlatformError> load_verified_library(const std::wstring& path, std::span<const std::uint8_t, 32> expected,
                                                      DWORD load_flags);

}  // namespace zav::platform::windows
