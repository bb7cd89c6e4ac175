#pragma once
// The core binary as a front-end runs it: its standard input stays open after the configuration
// line, the test reads status tokens as they come, sends the stop byte, and times the exit.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zav::test {

class CoreProcess {
 public:
  // Starts argv[0] with the arguments and writes `input` to its standard input, which stays open.
  // The child starts with the default actions for the signals that stop it.
  // Standard output comes back through read_line unless `stdout_fd` is given (the child then
  // writes there and read_line sees nothing).
  explicit CoreProcess(const std::vector<std::string>& argv, const std::string& input, int stdout_fd = -1);
  // Kills the process if it still runs.
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output without its line feed; nullopt at its end or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads lines until `token`; false when the output ends or the time runs out first. Every line
  // read is kept in `lines()`.
  bool wait_for(const std::string& token, std::chrono::milliseconds limit = std::chrono::seconds(20));
  const std::vector<std::string>& lines() const { return lines_; }
  // Everything the process wrote on standard error so far.
  std::string stderr_text();

  // One byte on standard input: the front-end's stop.
  void send_stop();
  // What a service manager or a terminal sends instead.
  void send_signal(int signal);
  // The exit code once the process has ended within `limit` (-1 when a signal ended it).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // The signal that ended the process, once wait_exit saw it end by one.
  std::optional<int> ending_signal() const { return ending_signal_; }
  // Reads the rest of standard output into `lines()` (after the process ended).
  void drain();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string pending_;
  std::string stderr_;
  std::vector<std::string> lines_;
  std::optional<int> exit_code_;
  std::optional<int> ending_signal_;
};

}  // namespace zav::test
