#include "platform/status_output.h"

#include <mutex>
#include <string>

#include "common/serial_worker.h"
#include "platform/standard_io.h"

namespace zav::platform {
namespace {

// More lines than a run prints in hours; only a front-end that stopped reading fills it.
constexpr std::size_t QUEUED_LINES_LIMIT = 256;

std::mutex& recorder_mutex() {
  static std::mutex mutex;
  return mutex;
}

StatusRecorder& recorder() {
  static StatusRecorder instance;
  return instance;
}

// Never destroyed: the process may end while the writer is blocked on a full pipe.
SerialWorker& output_writer() {
  static SerialWorker* worker = new SerialWorker(QUEUED_LINES_LIMIT);
  return *worker;
}

}  // namespace

void print_status(std::string_view line, StatusStream stream) {
  {
    std::lock_guard lock(recorder_mutex());
    if (recorder()) {
      recorder()(line, stream);
      return;
    }
  }
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  const NativeStream target = stream == StatusStream::Stdout ? standard_output() : standard_error();
  output_writer().submit([target, buffer = std::move(buffer)] {
    (void)write_all(target, std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()));
  });
}

bool flush_status_output(std::chrono::milliseconds limit) { return output_writer().flush(limit); }

void set_status_recorder(StatusRecorder new_recorder) {
  std::lock_guard lock(recorder_mutex());
  recorder() = std::move(new_recorder);
}

}  // namespace zav::platform
