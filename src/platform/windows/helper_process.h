#pragma once
// The network helper's process runner on Windows: one child without a window, standard input and
// error on the NUL device, standard output on a pipe that is read while the child runs (a child
// that writes more than the pipe holds must not stall until the deadline). Windows only.
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/network_helper.h"
#include "platform/platform_error.h"

namespace zav::platform::windows {

// Runs `program` with `arguments` (each passed as one argument) under `limits`, with the errors
// and their order of run_network_helper.
Result<std::string, PlatformError> run_helper_process(const std::wstring& program,
                                                      const std::vector<std::string>& arguments,
                                                      const HelperLimits& limits);

// The command line that passes `arguments` to a program unchanged, by the rules the C runtime
// splits them with; the program's path comes first, quoted.
std::wstring helper_command_line(const std::wstring& program, const std::vector<std::string>& arguments);

}  // namespace zav::platform::windows
