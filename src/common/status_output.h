#pragma once
// Status tokens for the front-end: each written and flushed whole as one line, from any thread, so
// a reader never sees a partial or interleaved token. The process writes to stdout and stderr; tests
// install a recorder to see the sequence.
#include <functional>
#include <string_view>

namespace zav {

enum class StatusStream { Stdout, Stderr };

// Writes `line` and a line feed to the stream with one write, retrying partial writes under a
// process-wide lock. Errors are ignored: a vanished front-end must not fail the run.
void print_status(std::string_view line, StatusStream stream = StatusStream::Stdout);

// Replaces where print_status goes (nullptr restores the standard streams). For tests.
using StatusRecorder = std::function<void(std::string_view line, StatusStream stream)>;
void set_status_recorder(StatusRecorder recorder);

}  // namespace zav
