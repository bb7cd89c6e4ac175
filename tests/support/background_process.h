#pragma once
// A long-running helper process for tests (a server in a namespace): started with its standard
// output on a pipe, so the test can wait for a line such as "listening on ...", and killed when the
// object goes away.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zav::test {

class BackgroundProcess {
 public:
  // Starts argv[0] with the arguments; stderr goes to `stderr_path` (empty: /dev/null).
  explicit BackgroundProcess(const std::vector<std::string>& argv, const std::string& stderr_path = "");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line of standard output, without its line feed, or nullopt at end or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void stop();
  // Ends the process at once (SIGKILL), as a crash or power loss would: it cleans nothing up.
  void kill_now();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
};

// Path of a built tool, e.g. "zav-testserver".
std::string tool_binary(const std::string& name);

}  // namespace zav::test
