#include "common/status_output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace zav {
namespace {

std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

StatusRecorder& recorder() {
  static StatusRecorder instance;
  return instance;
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
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  std::lock_guard lock(output_mutex());
  if (recorder()) {
    recorder()(line, stream);
    return;
  }
  write_all(stream == StatusStream::Stdout ? STDOUT_FILENO : STDERR_FILENO, buffer.data(), buffer.size());
}

void set_status_recorder(StatusRecorder new_recorder) {
  std::lock_guard lock(output_mutex());
  recorder() = std::move(new_recorder);
}

}  // namespace zav
