#pragma once
// The process's standard streams and other byte streams the operating system hands over: reads
// and writes that retry when interrupted, and writes that report a closed pipe as an error value
// instead of ending the process with a signal. Errors are the system's own messages.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace zav::platform {

// A native stream handle (a file descriptor on Linux, a HANDLE on Windows).
#ifdef _WIN32
using NativeStream = void*;
#else
using NativeStream = int;
#endif

NativeStream standard_input();
NativeStream standard_output();
NativeStream standard_error();

// Reads at most `out.size()` bytes: how many, 0 at the end of the stream.
Result<std::size_t, std::string> read_some(NativeStream stream, std::span<std::uint8_t> out);

// Writes every byte, in order.
Result<void, std::string> write_all(NativeStream stream, std::span<const std::uint8_t> bytes);

}  // namespace zav::platform
