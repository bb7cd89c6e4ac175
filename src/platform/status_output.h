#pragma once
// Status tokens for the front-end: each written and flushed whole as one line, from any thread, so
// a reader never sees a partial or interleaved token. The process writes to stdout and stderr; tests
// install a recorder to see the sequence.
#include <chrono>
#include <functional>
#include <string_view>

namespace zav::platform {

enum class StatusStream { Stdout, Stderr };

// Queues `line` and a line feed for one writer thread, which writes the lines of both streams in
// the order they were printed, each with one write (partial writes retried). Never blocks: a
// front-end that stops reading stalls only that thread, and lines beyond a generous backlog are
// dropped. Errors are ignored: a vanished front-end must not fail the run.
void print_status(std::string_view line, StatusStream stream = StatusStream::Stdout);

// Waits until the lines printed so far are written, at most `limit`; false when some are not.
bool flush_status_output(std::chrono::milliseconds limit);

// Replaces where print_status goes (nullptr restores the standard streams). For tests.
using StatusRecorder = std::function<void(std::string_view line, StatusStream stream)>;
void set_status_recorder(StatusRecorder recorder);

}  // namespace zav::platform
