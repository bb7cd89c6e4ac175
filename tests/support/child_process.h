#pragma once
// Runs a program as a child process with given standard input and collects what it printed.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zav::test {

struct ChildOutcome {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = -1;  // -1 when killed by a signal or timed out
  bool timed_out = false;
};

// Starts `argv[0]` with the arguments, writes `input` to its standard input, closes it unless
// `keep_stdin_open`, and waits up to `limit` for it to end (then kills it).
ChildOutcome run_child(const std::vector<std::string>& argv, const std::string& input,
                       std::chrono::milliseconds limit = std::chrono::seconds(20), bool keep_stdin_open = false);

// Path of the built core binary.
std::string core_binary();

}  // namespace zav::test
