#pragma once
#include <span>
#include <string_view>

namespace zav::client {

// The whole process: switches, configuration line, stop signal, run, final token. Returns the
// exit code.
int run_entry_point(std::span<const std::string_view> arguments);

}  // namespace zav::client
