#include "client/diagnostics_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zav::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DiagnosticsLog : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zav-log-test-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    setenv("LOCALAPPDATA", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("LOCALAPPDATA");
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  fs::path log_file() const { return root_ / "ZAV VPN" / "core.log"; }
  // Logs and waits until the log's thread has written the line.
  static void log(std::string_view message) {
    log_line(message);
    ASSERT_TRUE(flush_log(5s));
  }
  fs::path old_file() const { return root_ / "ZAV VPN" / "log.old"; }

  fs::path root_;
};

TEST_F(DiagnosticsLog, FirstLineCreatesTheFolderAndAppends) {
  log("connect attempt 1 failed: TCP connect failed");
  log("reconnected on attempt 2");
  const std::string text = read_file(log_file());
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // "YYYY-MM-DDTHH:MM:SSZ message\n"
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], 'T');
  EXPECT_EQ(text[19], 'Z');
  EXPECT_EQ(text.substr(20, 46), " connect attempt 1 failed: TCP connect failed\n");
}

TEST_F(DiagnosticsLog, RotatesOnlyAboveOneMebibyteAndReplacesTheOldLog) {
  fs::create_directories(log_file().parent_path());
  std::ofstream(old_file()) << "previous";
  std::ofstream(log_file()) << std::string(1048576, 'x');
  log("no rotation at exactly 1 MiB");
  EXPECT_EQ(read_file(old_file()), "previous");

  std::ofstream(log_file(), std::ios::trunc) << std::string(1048577, 'y');
  log("fresh");
  EXPECT_EQ(fs::file_size(old_file()), 1048577u);
  const std::string text = read_file(log_file());
  EXPECT_EQ(text.substr(20), " fresh\n");
}

TEST_F(DiagnosticsLog, WithoutLocalAppDataNothingIsWritten) {
  unsetenv("LOCALAPPDATA");
  log("nowhere");
  EXPECT_FALSE(fs::exists(root_ / "ZAV VPN"));
}

TEST_F(DiagnosticsLog, UnwritableLogDoesNotDisturbTheCaller) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes through permissions";
  fs::create_directories(log_file().parent_path());
  std::ofstream(log_file()) << "";
  fs::permissions(log_file(), fs::perms::owner_read);
  fs::permissions(log_file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  log("ignored");
  EXPECT_EQ(read_file(log_file()), "");
}

TEST_F(DiagnosticsLog, FolderInTheWayDoesNotDisturbTheCaller) {
  fs::create_directories(log_file());  // a directory where the file should be
  log("ignored");
  EXPECT_TRUE(fs::is_directory(log_file()));
}

TEST_F(DiagnosticsLog, AHangingLogFileDoesNotHoldTheCaller) {
  // Opening a FIFO for writing blocks until someone reads it, as a stuck disk would.
  fs::create_directories(log_file().parent_path());
  ASSERT_EQ(::mkfifo(log_file().c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  log_line("queued while the file hangs");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(flush_log(50ms));

  std::ifstream reader(log_file());
  std::string line;
  ASSERT_TRUE(std::getline(reader, line));
  EXPECT_EQ(line.substr(20), " queued while the file hangs");
  EXPECT_TRUE(flush_log(5s));
}

TEST(LogFormat, TimestampsInUtcToTheSecond) {
  using namespace std::chrono;
  EXPECT_EQ(log_timestamp(sys_days{2025y / 3 / 7} + 9h + 5min + 1s + 999ms), "2025-03-07T09:05:01Z");
  EXPECT_EQ(log_timestamp(sys_days{1969y / 12 / 31}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(log_timestamp(sys_days{2024y / 2 / 29} + 23h + 59min + 59s), "2024-02-29T23:59:59Z");
}

TEST(LogFormat, SanitizesControlCharactersAndCapsAt600Characters) {
  EXPECT_EQ(sanitize_log_message("a\nb\tc\x7f" "d\xc2\x85" "e\xc2\xa0"), "a b c d e\xc2\xa0");
  EXPECT_EQ(sanitize_log_message(std::string(1000, 'm')), std::string(600, 'm'));
  // Characters, not bytes: 700 two-byte characters keep 600 characters.
  std::string wide;
  for (int i = 0; i < 700; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(sanitize_log_message(wide).size(), 1200u);
}

}  // namespace
}  // namespace zav::client
