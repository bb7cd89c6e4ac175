#include "platform/network_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/network_scripts.h"
#include "platform/linux/unique_fd.h"

namespace zav::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A fixed environment, so nothing of the core's own environment steers the script.
char PATH_VARIABLE[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char LOCALE_VARIABLE[] = "LC_ALL=C";

// Kills and reaps the child's process group unless it was reaped already, so that no early
// return leaves a child behind.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const { return pid_; }
  void reaped() { pid_ = -1; }

 private:
  pid_t pid_;
};

// Reads what the pipe holds now. Keeps at most `keep` bytes and drains the rest so that the
// child never blocks on a full pipe. Returns false at end of file.
Result<bool, PlatformError> drain(int fd, std::string& output, std::size_t keep) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      return unexpected(PlatformError::os_errno(errno));
    }
    const std::size_t room = keep - std::min(keep, output.size());
    output.append(chunk, std::min(room, static_cast<std::size_t>(got)));
  }
}

Result<pid_t, PlatformError> spawn_shell(std::string_view script, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Its own process group, so a time-out ends the shell's children too; default signal handling
  // and an empty mask whatever the core set up for itself.
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string script_text(script);
  char shell[] = "/bin/sh";
  char command_flag[] = "-c";
  char* argv[] = {shell, command_flag, script_text.data(), nullptr};
  char* envp[] = {PATH_VARIABLE, LOCALE_VARIABLE, nullptr};
  pid_t pid = -1;
  const int status = ::posix_spawn(&pid, shell, &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (status != 0) return unexpected(PlatformError::os_errno(status));
  return pid;
}

}  // namespace

Result<std::string, PlatformError> run_network_helper(std::string_view script, const HelperLimits& limits) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return unexpected(PlatformError::os_errno(errno));
  linux_backend::UniqueFd read_end(ends[0]);
  linux_backend::UniqueFd write_end(ends[1]);
  if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return unexpected(PlatformError::os_errno(errno));

  const auto started = spawn_shell(script, write_end.get());
  if (!started) return unexpected(started.error());
  ChildProcess child(*started);
  write_end.reset();

  const Clock::time_point deadline = Clock::now() + limits.deadline;
  const std::size_t keep = limits.max_output + 1;
  std::string output;
  bool pipe_open = true;
  int status = 0;
  for (;;) {
    const pid_t waited = ::waitpid(child.pid(), &status, WNOHANG);
    if (waited < 0 && errno != EINTR) return unexpected(PlatformError::os_errno(errno));
    if (waited == child.pid()) {
      child.reaped();
      break;
    }
    const Clock::time_point now = Clock::now();
    const bool stopped = limits.stop.is_cancelled();
    if (now >= deadline || stopped) {
      if (::kill(-child.pid(), SIGKILL) != 0) {
        return unexpected(PlatformError::with_os_cause(PlatformErrorKind::HelperStopFailed, errno));
      }
      pid_t reaped;
      while ((reaped = ::waitpid(child.pid(), nullptr, 0)) < 0 && errno == EINTR) {
      }
      if (reaped < 0) {
        const int error = errno;
        child.reaped();
        return unexpected(PlatformError::with_os_cause(PlatformErrorKind::HelperCleanupFailed, error));
      }
      child.reaped();
      return unexpected(PlatformError(stopped ? PlatformErrorKind::HelperStopped : PlatformErrorKind::HelperTimedOut));
    }
    const auto wait = std::min<Clock::duration>(limits.poll_interval, deadline - now);
    const int wait_ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (pipe_open) {
      pollfd readable{read_end.get(), POLLIN, 0};
      if (::poll(&readable, 1, wait_ms) < 0 && errno != EINTR) return unexpected(PlatformError::os_errno(errno));
      const auto more = drain(read_end.get(), output, keep);
      if (!more) return unexpected(more.error());
      pipe_open = *more;
    } else {
      ::poll(nullptr, 0, wait_ms);
    }
  }
  if (pipe_open) {
    const auto more = drain(read_end.get(), output, keep);
    if (!more) return unexpected(more.error());
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return unexpected(PlatformError(PlatformErrorKind::HelperFailed));
  }
  return finish_helper_output(std::move(output), limits.max_output);
}

Result<std::uint32_t, PlatformError> discover_physical_interface(const HelperLimits& limits) {
  const auto output = run_network_helper(linux_backend::physical_interface_script(), limits);
  if (!output) return unexpected(output.error());
  return parse_physical_interface_index(*output);
}

Result<void, PlatformError> configure_tunnel_interface(std::uint32_t index, std::string_view adapter_name,
                                                       const HelperLimits& limits) {
  if (index == 0) return unexpected(PlatformError(PlatformErrorKind::InvalidTunnelInterface));
  if (!is_valid_adapter_name(adapter_name)) return unexpected(PlatformError(PlatformErrorKind::InvalidAdapterName));
  const auto output = run_network_helper(linux_backend::tunnel_configuration_script(index, adapter_name), limits);
  if (!output) return unexpected(output.error());
  return {};
}

}  // namespace zav::platform
