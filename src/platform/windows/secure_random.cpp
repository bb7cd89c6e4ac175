#include "platform/secure_random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "platform/windows/win32.h"

namespace zav::platform {

Result<void, std::error_code> fill_secure_random(std::span<std::uint8_t> out) {
  for (std::size_t at = 0; at < out.size();) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - at, std::numeric_limits<ULONG>::max()));
    const NTSTATUS status = BCryptGenRandom(nullptr, out.data() + at, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) return unexpected(windows::win32_error(static_cast<DWORD>(status)));
    at += chunk;
  }
  return {};
}

}  // namespace zav::platform
