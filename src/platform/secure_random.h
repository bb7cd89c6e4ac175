#pragma once
// The operating system's secure random generator: getrandom on Linux, BCryptGenRandom (the
// system's preferred generator) on Windows.
#include <cstdint>
#include <span>
#include <system_error>

#include "common/result.h"

namespace zav::platform {

// Fills `out` with random bytes, or returns the system's error (nothing is then usable).
Result<void, std::error_code> fill_secure_random(std::span<std::uint8_t> out);

}  // namespace zav::platform
