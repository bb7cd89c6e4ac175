// The built binary as the front-end sees it: exact stdout bytes, stderr lines and exit codes.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "child_process.h"
#include "common/base64.h"
#include "test_certificates.h"

namespace zav {
namespace {

using test::core_binary;
using test::run_child;

std::string valid_config(std::string server_address = "127.0.0.1:9") {
  static const std::string ca = test::make_self_signed_ca("entry point test CA").certificate_pem;
  const std::vector<std::uint8_t> token(32, 7);
  nlohmann::json document = {
      {"server_address", server_address},
      {"server_name", "vpn.example.com"},
      {"token_id", "device-1"},
      {"token", base64_encode(token, Base64Alphabet::Standard, Base64Padding::Required)},
      {"dev_ca_pem_base64", base64_encode({reinterpret_cast<const std::uint8_t*>(ca.data()), ca.size()},
                                          Base64Alphabet::Standard, Base64Padding::Required)},
  };
  return document.dump();
}

// A line of exactly `size` bytes: the configuration padded with spaces, then a line feed.
std::string line_of_size(std::size_t size) {
  std::string line = valid_config();
  line.append(size - 1 - line.size(), ' ');
  line.push_back('\n');
  return line;
}

bool config_accepted(const test::ChildOutcome& outcome) {
  return outcome.exit_code != 2 && outcome.stdout_text.find("ERROR_CONFIG") == std::string::npos;
}

TEST(EntryPoint, VersionWinsOverEverySwitch) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {core_binary(), "--version"},
           {core_binary(), "--probe", "--version"},
           {core_binary(), "--prepare-code", "--version", "--probe-https"},
       }) {
    auto outcome = run_child(args, "");
    EXPECT_EQ(outcome.stdout_text, "ZAV Windows 0.1.0\n");
    EXPECT_EQ(outcome.stderr_text, "");
    EXPECT_EQ(outcome.exit_code, 0);
  }
}

TEST(EntryPoint, SwitchesAreComparedWholeAndUnknownArgumentsIgnored) {
  auto outcome = run_child({core_binary(), "--version=1", "-version", "extra"}, "");
  EXPECT_EQ(outcome.stdout_text, "ERROR_CONFIG\n");
  EXPECT_EQ(outcome.exit_code, 2);
}

TEST(EntryPoint, PrepareCodeRunsBeforeProbe) {
  auto outcome = run_child({core_binary(), "--probe", "--prepare-code"}, "");
  EXPECT_EQ(outcome.stdout_text, "");
  EXPECT_EQ(outcome.stderr_text.rfind("INVALID_CONNECTION_CODE: ", 0), 0u) << outcome.stderr_text;
  EXPECT_EQ(outcome.exit_code, 2);
}

TEST(EntryPoint, RejectedConfigurationLines) {
  const std::string valid = valid_config();
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"empty input", ""},
      {"no line feed", valid},
      {"65537 bytes", line_of_size(65537)},
      {"65536 bytes without a line feed", line_of_size(65537).substr(0, 65536)},
      {"not JSON", "hello\n"},
      {"byte order mark in the middle", valid.substr(0, 1) + "\xEF\xBB\xBF" + valid.substr(1) + "\n"},
      {"IPv6 server", valid_config("[2001:db8::1]:443") + "\n"},
      {"a NUL and more after the configuration", valid + std::string("\0garbage\n", 9)},
  };
  for (const auto& c : cases) {
    auto outcome = run_child({core_binary()}, c.input);
    EXPECT_EQ(outcome.stdout_text, "ERROR_CONFIG\n") << c.name;
    EXPECT_EQ(outcome.stderr_text, "") << c.name;
    EXPECT_EQ(outcome.exit_code, 2) << c.name;
  }
}

TEST(EntryPoint, AcceptedConfigurationLines) {
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"plain line", valid_config() + "\n"},
      {"byte order mark in front", "\xEF\xBB\xBF" + valid_config() + "\n"},
      {"exactly 65536 bytes", line_of_size(65536)},
  };
  for (const auto& c : cases) {
    // Closing stdin right after the line is the stop signal, so a run ends promptly.
    auto outcome = run_child({core_binary()}, c.input);
    EXPECT_TRUE(config_accepted(outcome)) << c.name << ": " << outcome.stdout_text;
    EXPECT_FALSE(outcome.timed_out) << c.name;
  }
}

#ifndef _WIN32  // a per-user process limit is set with Linux's setpriv and prlimit
// A process that may start no more threads: an unprivileged user of its own (no other process
// counts against its limit) whose process limit leaves room for none, or for one, of the
// runtime's two loop threads. The runtime is not built; its cause is told, every thread that did
// start is joined, and no status token is printed.
TEST(EntryPoint, RuntimeThatCannotBeBuiltEndsWithItsCause) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the core as another user";
  const std::string user = std::to_string(1000000000 + getpid() % 1000000);
  for (const int process_limit : {1, 2}) {
    SCOPED_TRACE("process limit " + std::to_string(process_limit));
    if (process_limit == 2 && std::thread::hardware_concurrency() < 2) continue;  // one loop then
    // The sanitizer's leak check would need a thread of its own at the exit.
    auto outcome = run_child({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "setpriv", "--reuid=" + user,
                              "--regid=" + user, "--clear-groups", "prlimit",
                              "--nproc=" + std::to_string(process_limit), "--", core_binary()},
                             valid_config() + "\n");
    EXPECT_EQ(outcome.stdout_text, "");
    EXPECT_EQ(outcome.stderr_text, "Failed building the Runtime: " + std::generic_category().message(EAGAIN) + "\n");
    EXPECT_EQ(outcome.exit_code, 1);
  }
}
#endif

}  // namespace
}  // namespace zav
