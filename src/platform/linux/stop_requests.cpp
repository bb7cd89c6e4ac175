#include "platform/stop_requests.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

namespace zav::platform {
namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<bool> stop_requested{false};
// The write end of the pipe that hands the first signal to the watcher thread; the handler may
// only make async-signal-safe calls.
int signal_pipe_write = -1;

void on_stop_signal(int signal) {
  if (stop_requested.exchange(true)) {
    // The second request: the default action (the signal is blocked while its handler runs, so
    // it arrives as the handler returns).
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  const int saved_errno = errno;
  const auto byte = static_cast<std::uint8_t>(signal);
  (void)!::write(signal_pipe_write, &byte, 1);
  errno = saved_errno;
}

std::string system_message(int error) { return std::system_category().message(error); }

}  // namespace

Result<void, std::string> watch_stop_requests(std::function<void()> on_stop) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return unexpected(system_message(errno));
  signal_pipe_write = pipe_ends[1];
  try {
    std::thread([read_end = pipe_ends[0], on_stop = std::move(on_stop)] {
      std::uint8_t signal = 0;
      while (::read(read_end, &signal, 1) < 0 && errno == EINTR) {
      }
      on_stop();
    }).detach();
  } catch (const std::system_error& failure) {
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    signal_pipe_write = -1;
    return unexpected(std::string(failure.what()));
  }
  // Installed after the thread runs, so a signal always finds its reader. Restartable calls go on
  // after the handler; the others report EINTR, which every wait here retries. Children start
  // with the default actions (exec resets caught signals). A signal the parent chose to ignore
  // (nohup, a shell's background job) stays ignored.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : STOP_SIGNALS) sigaddset(&action.sa_mask, signal);
  for (const int signal : STOP_SIGNALS) {
    struct sigaction inherited {};
    if (::sigaction(signal, nullptr, &inherited) != 0) return unexpected(system_message(errno));
    if (inherited.sa_handler == SIG_IGN) continue;
    if (::sigaction(signal, &action, nullptr) != 0) return unexpected(system_message(errno));
  }
  return {};
}

}  // namespace zav::platform
