#include "common/status_output.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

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

#ifdef _WIN32
// Straight to the handle: the C runtime's descriptors would turn each line feed into CR LF.
using OutputStream = DWORD;
constexpr OutputStream kStdout = STD_OUTPUT_HANDLE;
constexpr OutputStream kStderr = STD_ERROR_HANDLE;

void write_all(OutputStream stream, const char* data, std::size_t size) {
  const HANDLE handle = GetStdHandle(stream);
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, data, static_cast<DWORD>(size), &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}
#else
using OutputStream = int;
constexpr OutputStream kStdout = STDOUT_FILENO;
constexpr OutputStream kStderr = STDERR_FILENO;

void write_all(OutputStream fd, const char* data, std::size_t size) {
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
#endif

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
  const OutputStream out = stream == StatusStream::Stdout ? kStdout : kStderr;
  output_writer().submit([out, buffer = std::move(buffer)] { write_all(out, buffer.data(), buffer.size()); });
}

bool flush_status_output(std::chrono::milliseconds limit) { return output_writer().flush(limit); }

void set_status_recorder(StatusRecorder new_recorder) {
  std::lock_guard lock(recorder_mutex());
  recorder() = std::move(new_recorder);
}

}  // namespace zav
