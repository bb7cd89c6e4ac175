#include "common/status_output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "common/serial_worker.h"

namespace zav {
namespace {

// More lines than a run prints in hours; only a front-end that stopped reading fills it.
constexpr std::size_t kQueuedLinesLimit = 256;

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
  static SerialWorker* worker = new SerialWorker(kQueuedLinesLimit);
  return *worker;
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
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
  const int fd = stream == StatusStream::Stdout ? STDOUT_FILENO : STDERR_FILENO;
  output_writer().submit([fd, buffer = std::move(buffer)] { write_all(fd, buffer.data(), buffer.size()); });
}

bool flush_status_output(std::chrono::milliseconds limit) { return output_writer().flush(limit); }

void set_status_recorder(StatusRecorder new_recorder) {
  std::lock_guard lock(recorder_mutex());
  recorder() = std::move(new_recorder);
}

}  // namespace zav
