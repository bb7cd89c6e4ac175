#include "platform/network_helper.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/linux/network_scripts.h"

namespace zav::platform {
namespace {

using std::chrono::milliseconds;

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

TEST(NetworkHelperTest, ReturnsTrimmedOutput) {
  struct Case {
    const char* script;
    const char* output;
  } cases[] = {
      {"printf '  12 \\n\\t'", "12"},
      {"echo noise >&2; printf ok", "ok"},
      {"cat", ""},  // standard input is empty
      {"printf 'caf\\303\\251'", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto output = run_network_helper(c.script);
    ASSERT_TRUE(output) << output.error().full_message();
    EXPECT_EQ(*output, c.output);
  }
}

TEST(NetworkHelperTest, Failures) {
  struct Case {
    const char* script;
    PlatformErrorKind kind;
    const char* message;
  } cases[] = {
      {"printf 'partial'; exit 3", PlatformErrorKind::HelperFailed, "network helper failed"},
      {"kill -9 $$", PlatformErrorKind::HelperFailed, "network helper failed"},
      {"head -c 4097 /dev/zero | tr '\\0' a", PlatformErrorKind::HelperOutputLimit, "network helper output limit"},
      {"head -c 1000000 /dev/zero", PlatformErrorKind::HelperOutputLimit, "network helper output limit"},
      {"printf 'ok\\377'", PlatformErrorKind::Utf8, "invalid UTF-8 sequence at byte 2"},
      {"printf '\\355\\240\\200'", PlatformErrorKind::Utf8, "invalid UTF-8 sequence at byte 0"},  // a surrogate
      {"printf '\\300\\200'", PlatformErrorKind::Utf8, "invalid UTF-8 sequence at byte 0"},      // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto output = run_network_helper(c.script);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind(), c.kind);
    EXPECT_EQ(output.error().message(), c.message);
  }
}

TEST(NetworkHelperTest, OutputOfExactlyTheLimitIsAccepted) {
  const auto output = run_network_helper("head -c 4096 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, std::string(4096, 'a'));
}

TEST(NetworkHelperTest, ChildSeesOnlyItsThreeStandardDescriptors) {
  // A test of each number opens nothing, unlike listing the directory.
  const auto output = run_network_helper(
      "n=0; while [ $n -lt 256 ]; do if [ -e /proc/$$/fd/$n ]; then printf '%s ' $n; fi; n=$((n + 1)); done");
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, "0 1 2");
}

TEST(NetworkHelperTest, TimeOutKillsTheWholeProcessGroup) {
  const std::string pid_file = ::testing::TempDir() + "helper_child_" + std::to_string(::getpid());
  const std::size_t descriptors = open_descriptor_count();
  const auto started = std::chrono::steady_clock::now();
  const auto output = run_network_helper("sleep 30 & echo $! > '" + pid_file + "'; printf waiting; wait",
                                         HelperLimits{.deadline = milliseconds(300)});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().kind(), PlatformErrorKind::HelperTimedOut);
  EXPECT_EQ(output.error().message(), "network helper timed out");
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_EQ(open_descriptor_count(), descriptors);

  // The shell's background child went with it: gone, or a zombie waiting for its new parent.
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ::unlink(pid_file.c_str());
  ASSERT_GT(grandchild, 0);
  for (int i = 0; i < 50; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, command, state;
    if (!(stat >> pid >> command >> state) || state == "Z") return;
    ::usleep(20000);
  }
  ADD_FAILURE() << "background child still running";
}

TEST(NetworkHelperTest, DescriptorsAreClosedOnEveryPath) {
  const std::size_t descriptors = open_descriptor_count();
  for (const char* script : {"printf ok", "exit 1", "printf '\\377'", "head -c 5000 /dev/zero"}) {
    (void)run_network_helper(script);
  }
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

TEST(NetworkHelperTest, ConfigurationRefusesBadArgumentsBeforeStartingAProcess) {
  const auto zero = configure_tunnel_interface(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "invalid tunnel interface");
  const auto bad_name = configure_tunnel_interface(7, "x'; reboot; '");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message(), "invalid adapter name");
}

TEST(NetworkHelperTest, LinuxConfigurationScriptInsertsOnlyIndexAndName) {
  const std::string script = linux_backend::tunnel_configuration_script(7, "zav0");
  EXPECT_EQ(script.find('{'), std::string::npos);
  EXPECT_NE(script.find("s/^7: "), std::string::npos);
  EXPECT_NE(script.find("!= 'zav0' ]"), std::string::npos);
  EXPECT_NE(script.find("ip link set dev 'zav0' mtu 1280 up"), std::string::npos);
  EXPECT_TRUE(script.ends_with("\nprintf configured"));
}

}  // namespace
}  // namespace zav::platform
