// Tunnel runs against the reference server, driven as a front-end drives the core: the status
// tokens up to CONNECTED with the adapter and the DNS guard in place, then a stop that ends the run
// within a second in every state, also while a helper script hangs or nobody reads the tokens. And
// what a core dump of a run would give away of its token.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "common/base64.h"
#include "core_process.h"
#include "core_server_fixture.h"

namespace zav::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> CONNECTED = {"CONNECTING", "ATTEMPT_TLS", "TRANSPORT_TLS", "CONFIGURING", "CONNECTED"};
constexpr auto STOP_LIMIT = 1s;

class TunnelRun : public CoreAndServer {
 protected:
  bool adapter_configured() const {
    return client_->ip_output("-4 -o address show dev zav0").find("10.77.77.2/32") != std::string::npos;
  }
  bool adapter_exists() const { return client_->ip("link show dev zav0"); }
  bool dns_guard_installed() const {
    return shell_output("ip netns exec " + client_->name() + " nft list tables").find("zav_dns_guard") !=
           std::string::npos;
  }

  // Stops the run (with the stop byte, or the signal given) and checks that it ends within the
  // limit, with success, leaving nothing behind.
  void stop_and_expect_clean_end(CoreProcess& core, int stop_signal = 0) {
    const auto stopped = Clock::now();
    if (stop_signal != 0) {
      core.send_signal(stop_signal);
    } else {
      core.send_stop();
    }
    const auto code = core.wait_exit(10s);
    const auto took = Clock::now() - stopped;
    ASSERT_TRUE(code.has_value()) << "the run did not end";
    EXPECT_EQ(*code, 0) << core.stderr_text();
    EXPECT_LT(took, STOP_LIMIT) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    core.drain();
    ASSERT_FALSE(core.lines().empty());
    EXPECT_EQ(core.lines().back(), "DISCONNECTED");
    EXPECT_FALSE(adapter_exists());
    EXPECT_FALSE(dns_guard_installed());
  }

  ~TunnelRun() override {
    for (const int end : full_pipe_) {
      if (end >= 0) close(end);
    }
  }

  // The standard output of a front-end that stopped reading: a pipe that is full before the core
  // starts, so the core's writes to it block. Returns the end the core writes to.
  int full_output_pipe() {
    if (pipe2(full_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    const std::string filler(4096, 'x');
    while (write(full_pipe_[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(full_pipe_[1], F_SETFL, fcntl(full_pipe_[1], F_GETFL) & ~O_NONBLOCK);
    return full_pipe_[1];
  }

  // Whether the run comes up (adapter and DNS guard in place) without its tokens being read.
  bool comes_up_unread() const {
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      if (adapter_configured() && dns_guard_installed()) return true;
    }
    return false;
  }

  // How many sessions the server saw end with the client's GOAWAY, once that is at least `least`
  // (the server's log line may come a moment after the core's exit).
  std::size_t goaways_seen(std::size_t least) const {
    std::size_t seen = 0;
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      const auto log = read_text(work_ / "server.err");
      seen = 0;
      for (auto at = log.find("client sent GOAWAY"); at != std::string::npos; at = log.find("client sent GOAWAY", at + 1)) {
        ++seen;
      }
      if (seen >= least) break;
    }
    return seen;
  }

  // A program of the helper scripts that hangs (as a script stuck on the system would): bound over
  // /usr/bin/<program> in a private mount namespace of the core's. It leaves its process ID in a
  // file, so the test knows it runs and can check that the stop ended it.
  std::vector<std::string> hanging(const std::string& program) {
    const auto script = work_ / ("hanging-" + program);
    std::ofstream(script) << "#!/bin/sh\necho $$ > " << pid_file(program).string() << "\nexec sleep 60\n";
    fs::permissions(script, fs::perms::owner_all);
    return {"unshare", "--mount", "--propagation", "private", "sh", "-c",
            "mount --bind " + script.string() + " /usr/bin/" + program + " && exec \"$0\" \"$@\""};
  }
  fs::path pid_file(const std::string& program) const { return work_ / (program + ".pid"); }

  // The process ID the hanging program left, once it runs.
  std::optional<pid_t> wait_hanging(const std::string& program) const {
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      std::ifstream in(pid_file(program));
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
    }
    return std::nullopt;
  }

  static bool still_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto state = line.find(") ");
    return state != std::string::npos && line[state + 2] != 'Z';
  }

  int full_pipe_[2] = {-1, -1};
};

// Every run of the shipped build crashed right after CONFIGURING; with web-tunnel parameters it
// crashed before the first attempt. Both configurations, several times each.
TEST_F(TunnelRun, ConnectsAndStopsPromptlyEveryTime) {
  start_server();
  client_etc_file("hosts", std::string("127.0.0.1 localhost\n198.51.100.7 ") + SERVER_NAME + "\n");
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    CoreProcess core(core_argv(), line_of(run % 2 == 0 ? config() : web_tunnel_config()));
    ASSERT_TRUE(core.wait_for("CONNECTED")) << core.stderr_text() << read_text(work_ / "server.err");
    EXPECT_EQ(core.lines(), CONNECTED);
    EXPECT_TRUE(adapter_configured());
    EXPECT_TRUE(dns_guard_installed());
    stop_and_expect_clean_end(core);
    if (HasFatalFailure()) return;
  }
}

// A service manager's or a terminal's stop ends the run as the front-end's stop byte does: the
// server hears GOAWAY, "DISCONNECTED", exit code 0, the adapter and the DNS guard gone.
TEST_F(TunnelRun, StopSignalsEndTheRunInOrder) {
  start_server();
  std::size_t goaways = 0;
  for (const int stop_signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(stop_signal));
    CoreProcess core(core_argv(), line_of(config()));
    ASSERT_TRUE(core.wait_for("CONNECTED")) << core.stderr_text() << read_text(work_ / "server.err");
    stop_and_expect_clean_end(core, stop_signal);
    EXPECT_EQ(goaways_seen(goaways + 1), goaways + 1) << read_text(work_ / "server.err");
    goaways = goaways_seen(0);
    if (HasFatalFailure()) return;
  }
}

// Probe mode: a signal ends the checks, says GOAWAY and ends with "DISCONNECTED" and 0 (and no
// "PROBE_OK"). The server never answers DNS, so the checks would wait out their 20 s otherwise.
TEST_F(TunnelRun, StopSignalEndsAProbeInOrder) {
  start_server({"--fault", "dns-silent"});
  CoreProcess core(core_argv({"--probe"}), line_of(config()));
  ASSERT_TRUE(core.wait_for("TRANSPORT_TLS")) << core.stderr_text() << read_text(work_ / "server.err");
  std::this_thread::sleep_for(300ms);
  core.send_signal(SIGTERM);
  const auto code = core.wait_exit(10s);
  ASSERT_TRUE(code.has_value()) << "the probe did not end";
  EXPECT_EQ(*code, 0) << core.stderr_text();
  core.drain();
  EXPECT_EQ(core.lines(), (std::vector<std::string>{"CONNECTING", "ATTEMPT_TLS", "TRANSPORT_TLS", "DISCONNECTED"}));
  EXPECT_EQ(goaways_seen(1), 1u) << read_text(work_ / "server.err");
}

TEST_F(TunnelRun, StopEndsAHangingDiscoveryScript) {
  start_server();
  CoreProcess core(core_argv({}, hanging("sort")), line_of(config()));
  const auto helper = wait_hanging("sort");
  ASSERT_TRUE(helper.has_value()) << core.stderr_text();
  stop_and_expect_clean_end(core);
  EXPECT_EQ(core.lines(), std::vector<std::string>{"DISCONNECTED"});
  EXPECT_FALSE(still_running(*helper)) << "the helper's process group outlived the stop";
}

TEST_F(TunnelRun, StopEndsAHangingConfigurationScript) {
  start_server();
  CoreProcess core(core_argv({}, hanging("sed")), line_of(config()));
  ASSERT_TRUE(core.wait_for("CONFIGURING")) << core.stderr_text();
  const auto helper = wait_hanging("sed");
  ASSERT_TRUE(helper.has_value());
  stop_and_expect_clean_end(core);
  EXPECT_EQ(core.lines(), (std::vector<std::string>{"CONNECTING", "ATTEMPT_TLS", "TRANSPORT_TLS", "CONFIGURING",
                                                    "DISCONNECTED"}));
  EXPECT_FALSE(still_running(*helper)) << "the helper's process group outlived the stop";
}

// A front-end that stopped reading: the pipe to it is full before the core starts. The run still
// comes up, and the stop still ends it promptly (the last tokens are given up after a moment).
TEST_F(TunnelRun, FrontEndThatStoppedReadingHoldsNothingUp) {
  start_server();
  CoreProcess core(core_argv(), line_of(config()), full_output_pipe());
  ASSERT_TRUE(comes_up_unread()) << "the run did not come up while its output was blocked";
  const auto stopped = Clock::now();
  core.send_stop();
  const auto code = core.wait_exit(10s);
  ASSERT_TRUE(code.has_value()) << "the run did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_LT(Clock::now() - stopped, 2s);
  EXPECT_FALSE(adapter_exists());
}

// A server that ends every session right after creating it: the core reconnects with growing
// delays (1, 2, 4 s ...), as after failed attempts, instead of at once and forever.
TEST_F(TunnelRun, ServerThatEndsEverySessionIsNotHammered) {
  start_server({"--fault", "close-after-auth"});
  CoreProcess core(core_argv(), line_of(config()));
  ASSERT_TRUE(core.wait_for("CONNECTED")) << core.stderr_text() << read_text(work_ / "server.err");
  constexpr auto WATCHED = 6s;
  int reconnects = 0;
  for (const auto end = Clock::now() + WATCHED; Clock::now() < end;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    const auto line = core.read_line(std::max(left, 1ms));
    if (line == "CONNECTED") ++reconnects;
  }
  std::cout << "reconnects in " << WATCHED.count() << " s: " << reconnects << "\n";
  // Connected again after about 1 and 3 s, the next one due at about 7 s.
  EXPECT_GE(reconnects, 1);
  EXPECT_LE(reconnects, 3);
  stop_and_expect_clean_end(core);
}

// A second signal while the run stops ends the process at once, by that signal. The stop is slow
// here because nobody reads the tokens: the last ones get 400 ms to leave before the exit.
TEST_F(TunnelRun, SecondSignalDuringTheStopEndsTheProcessAtOnce) {
  start_server();
  CoreProcess core(core_argv(), line_of(config()), full_output_pipe());
  ASSERT_TRUE(comes_up_unread()) << "the run did not come up";
  core.send_signal(SIGTERM);
  std::this_thread::sleep_for(150ms);
  core.send_signal(SIGTERM);
  ASSERT_TRUE(core.wait_exit(10s).has_value()) << "the process did not end";
  EXPECT_EQ(core.ending_signal(), SIGTERM);
}

// Whether a file holds `needle`, read in pieces (core dumps are large).
bool file_contains(const fs::path& path, std::string_view needle) {
  std::ifstream in(path, std::ios::binary);
  std::string window;
  std::vector<char> piece(16 << 20);
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    window.append(piece.data(), got);
    if (window.find(needle) != std::string::npos) return true;
    window.erase(0, window.size() - std::min(window.size(), needle.size() - 1));
  }
  return false;
}

bool uses_address_sanitizer(pid_t pid) {
  return read_text("/proc/" + std::to_string(pid) + "/maps").find("libasan") != std::string::npos;
}

// What an attacker with a core dump of a run finds: while connected, the token's Base64 text is
// nowhere (the run keeps only its 32 decoded bytes, for reconnects); when the run has ended and
// the process exits, not even those.
TEST_F(TunnelRun, CoreDumpsHoldNoTokenText) {
  start_server();
  std::string token;
  {
    auto decoded = base64_decode(token_, Base64Alphabet::Standard, Base64Padding::Required);
    ASSERT_TRUE(decoded && decoded->size() == 32);
    token.assign(decoded->begin(), decoded->end());
  }
  CoreProcess core(core_argv(), line_of(config()));
  ASSERT_TRUE(core.wait_for("CONNECTED")) << core.stderr_text();
  if (uses_address_sanitizer(core.pid())) {
    GTEST_SKIP() << "a core dump of a sanitizer build spans its terabytes of shadow memory";
  }
  // `ip netns exec` and `env` exec the core in place: the child's process ID is the core's.
  ASSERT_EQ(shell("gcore -o " + (work_ / "connected").string() + " " + std::to_string(core.pid())), 0);
  const auto connected_dump = work_ / ("connected." + std::to_string(core.pid()));
  ASSERT_TRUE(fs::exists(connected_dump));
  EXPECT_FALSE(file_contains(connected_dump, token_)) << "the token's Base64 text is in memory while connected";
  EXPECT_TRUE(file_contains(connected_dump, token)) << "the search itself works";
  fs::remove(connected_dump);
  stop_and_expect_clean_end(core);

  // At exit: the run under gdb, stopped at the exit system call.
  const auto exit_dump = work_ / "exiting";
  std::vector<std::string> argv = {"/usr/bin/env", "ip", "netns", "exec", client_->name(), "gdb", "-q", "-batch",
                                   "-ex", "catch syscall exit_group", "-ex", "run", "-ex",
                                   "gcore " + exit_dump.string(), "-ex", "kill", "--args", core_binary()};
  CoreProcess debugged(argv, line_of(config()));
  ASSERT_TRUE(debugged.wait_for("CONNECTED", 60s)) << debugged.stderr_text();
  debugged.send_stop();
  ASSERT_TRUE(debugged.wait_exit(120s).has_value());
  ASSERT_TRUE(fs::exists(exit_dump)) << debugged.stderr_text();
  EXPECT_FALSE(file_contains(exit_dump, token_));
  EXPECT_FALSE(file_contains(exit_dump, token)) << "the token's bytes outlive the run";
}

}  // namespace
}  // namespace zav::test
