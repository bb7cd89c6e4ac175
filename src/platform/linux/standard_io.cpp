#include "platform/standard_io.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zav::platform {
namespace {

std::string system_message(int error) { return std::system_category().message(error); }

}  // namespace

NativeStream standard_input() { return STDIN_FILENO; }
NativeStream standard_output() { return STDOUT_FILENO; }
NativeStream standard_error() { return STDERR_FILENO; }

Result<std::size_t, std::string> read_some(NativeStream stream, std::span<std::uint8_t> out) {
  while (true) {
    const ssize_t count = ::read(stream, out.data(), out.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return unexpected(system_message(errno));
  }
}

// SIGPIPE is held back on this thread while writing; one that a failed write raised is taken
// before the mask is restored, so it never reaches the process.
Result<void, std::string> write_all(NativeStream stream, std::span<const std::uint8_t> bytes) {
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  int error = 0;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(stream, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      error = count < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(count);
  }
  if (error == EPIPE && !sigismember(&previous, SIGPIPE)) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) return unexpected(system_message(error));
  return {};
}

}  // namespace zav::platform
