// Code preparation with the real system resolver, answered by a hosts file of the test's own: the
// look-up runs in a child process with private mount and network namespaces (no interface but a
// down loopback), /etc/hosts and /etc/nsswitch.conf bind-mounted over. No outside DNS is asked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "client/code_preparation.h"
#include "platform/system_resolver.h"
#include "config/connection_code.h"
#include "connection_code_request.h"

namespace zav::config {
namespace {

using client::prepare_connection_code;
using platform::resolve_with_system;

constexpr int CANNOT_ISOLATE = 77;

std::string request_for(const std::string& server_address) {
  const nlohmann::json request = {{"code", test::code_for(test::default_package(server_address).dump())},
                                  {"ca_base64", test::ca_base64("resolver test CA")}};
  return request.dump();
}

int memory_file(std::string_view content) {
  const int fd = memfd_create("connection-code-e2e", 0);
  if (fd >= 0 && !content.empty()) {
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string contents(int fd) {
  std::string text(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  return text;
}

struct Outcome {
  bool isolated = false;
  bool prepared = false;
  std::string output;
  std::string error;
};

class SystemResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mount and network namespaces";
    directory_ = std::filesystem::temp_directory_path() / ("zav-prepare-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    std::ofstream(directory_ / "hosts") << "127.0.0.1 localhost\n"
                                           "10.20.30.40 code-server.test\n"
                                           "203.0.113.80 code-server.test\n";
    std::ofstream(directory_ / "nsswitch.conf") << "hosts: files\n";
  }
  void TearDown() override {
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  // Prepares `request` in a child process that sees only the test's hosts file.
  Outcome prepare_isolated(const std::string& request) {
    const int input = memory_file(request);
    const int output = memory_file("");
    const int error = memory_file("");
    const pid_t child = fork();
    if (child == 0) {
      if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount((directory_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
          mount((directory_ / "nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
        _exit(CANNOT_ISOLATE);
      }
      auto prepared = prepare_connection_code(input, output, resolve_with_system, web_tunnel_front_domain());
      if (!prepared && write(error, prepared.error().data(), prepared.error().size()) < 0) _exit(2);
      _exit(prepared ? 0 : 1);
    }
    Outcome outcome;
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    outcome.isolated = WIFEXITED(status) && WEXITSTATUS(status) != CANNOT_ISOLATE;
    outcome.prepared = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    outcome.output = contents(output);
    outcome.error = contents(error);
    close(input);
    close(output);
    close(error);
    return outcome;
  }

  std::filesystem::path directory_;
};

TEST_F(SystemResolverTest, TakesThePublicAddressFromTheHostsFile) {
  const Outcome outcome = prepare_isolated(request_for("code-server.test:8443"));
  if (!outcome.isolated) GTEST_SKIP() << "mount and network namespaces are not available";
  ASSERT_TRUE(outcome.prepared) << outcome.error;
  EXPECT_EQ(outcome.output.rfind(R"({"server_address":"203.0.113.80:8443","server_name":"vpn.example.net",)", 0), 0u)
      << outcome.output;
}

TEST_F(SystemResolverTest, UnknownNameGivesTheResolverMessage) {
  const Outcome outcome = prepare_isolated(request_for("absent.test:443"));
  if (!outcome.isolated) GTEST_SKIP() << "mount and network namespaces are not available";
  ASSERT_FALSE(outcome.prepared);
  EXPECT_EQ(outcome.error.rfind("failed to look up address information: ", 0), 0u) << outcome.error;
  EXPECT_EQ(outcome.output, "");
}

}  // namespace
}  // namespace zav::config
