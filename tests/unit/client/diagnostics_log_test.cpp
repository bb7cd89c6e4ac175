#include "client/diagnostics_log.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "portable.h"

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
    root_ = fs::temp_directory_path() / ("zav-log-test-" + std::to_string(test::process_id()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    test::set_environment("LOCALAPPDATA", root_);
  }
  void TearDown() override {
    test::unset_environment("LOCALAPPDATA");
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
  test::unset_environment("LOCALAPPDATA");
  log("nowhere");
  EXPECT_FALSE(fs::exists(root_ / "ZAV VPN"));
}

TEST_F(DiagnosticsLog, UnwritableLogDoesNotDisturbTheCaller) {
  if (!test::permissions_stop_writing()) GTEST_SKIP() << "root writes through permissions";
  fs::create_directories(log_file().parent_path());
  std::ofstream(log_file()) << "";
  fs::permissions(log_file(), fs::perms::owner_read);
  fs::permissions(log_file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  log("ignored");
  EXPECT_EQ(read_file(log_file()), "");
  // Windows removes no read-only file.
  fs::permissions(log_file().parent_path(), fs::perms::owner_all);
  fs::permissions(log_file(), fs::perms::owner_all);
}

TEST_F(DiagnosticsLog, FolderInTheWayDoesNotDisturbTheCaller) {
  fs::create_directories(log_file());  // a directory where the file should be
  log("ignored");
  EXPECT_TRUE(fs::is_directory(log_file()));
}

TEST_F(DiagnosticsLog, AHangingLogFileDoesNotHoldTheCaller) {
#ifdef _WIN32
  GTEST_SKIP() << "no file of a Windows folder blocks its opening as a FIFO does";
#else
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
#endif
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

// Well-formed UTF-8 by the byte ranges of each sequence length, independent of how the sanitizer
// decodes: the second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
bool is_well_formed_utf8(std::string_view text) {
  struct Form { unsigned char lead_min, lead_max, second_min, second_max; std::size_t length; };
  constexpr Form forms[] = {
      {0x00, 0x7f, 0x00, 0x00, 1}, {0xc2, 0xdf, 0x80, 0xbf, 2}, {0xe0, 0xe0, 0xa0, 0xbf, 3},
      {0xe1, 0xec, 0x80, 0xbf, 3}, {0xed, 0xed, 0x80, 0x9f, 3}, {0xee, 0xef, 0x80, 0xbf, 3},
      {0xf0, 0xf0, 0x90, 0xbf, 4}, {0xf1, 0xf3, 0x80, 0xbf, 4}, {0xf4, 0xf4, 0x80, 0x8f, 4}};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const Form* form = nullptr;
    for (const auto& f : forms) {
      if (byte(i) >= f.lead_min && byte(i) <= f.lead_max) form = &f;
    }
    if (form == nullptr || i + form->length > text.size()) return false;
    if (form->length > 1 && (byte(i + 1) < form->second_min || byte(i + 1) > form->second_max)) return false;
    for (std::size_t k = 2; k < form->length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return false;
    }
    i += form->length;
  }
  return true;
}

struct Utf8Case {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.name; }

class SanitizedUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(SanitizedUtf8, EveryInvalidByteBecomesOneReplacementCharacter) {
  const auto& c = GetParam();
  const auto out = sanitize_log_message(c.input);
  EXPECT_EQ(out, c.expected);
  EXPECT_TRUE(is_well_formed_utf8(out));
}

#define FFFD "\xef\xbf\xbd"
INSTANTIATE_TEST_SUITE_P(
    LogFormat, SanitizedUtf8,
    ::testing::Values(
        Utf8Case{"LoneContinuationByte", "a\x80z", "a" FFFD "z"},
        Utf8Case{"LeadByteFollowedByAscii", "\xc3" "A\xe2\x82" "B\xf0\x9f\x98" "C", FFFD "A" FFFD FFFD "B" FFFD FFFD FFFD "C"},
        Utf8Case{"OverlongSlash", "\xc0\xaf", FFFD FFFD},
        Utf8Case{"OverlongThreeByte", "\xe0\x80\xaf", FFFD FFFD FFFD},
        Utf8Case{"Surrogate", "\xed\xa0\x80", FFFD FFFD FFFD},
        Utf8Case{"AboveLastCodePoint", "\xf4\x90\x80\x80", FFFD FFFD FFFD FFFD},
        Utf8Case{"NotALeadByte", "\xf8\x88\x80\x80\x80", FFFD FFFD FFFD FFFD FFFD},
        Utf8Case{"TruncatedAtTheEnd", "ok\xe2\x82", "ok" FFFD FFFD},
        Utf8Case{"ValidCharactersKept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
                 "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
        Utf8Case{"ControlAfterInvalidByte", "\xc3\n", FFFD " "}),
    [](const auto& info) { return std::string(info.param.name); });
#undef FFFD

TEST(LogFormat, OutputIsWellFormedUtf8ForEveryShortInput) {
  std::string input;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      input = {static_cast<char>(a), static_cast<char>(b)};
      ASSERT_TRUE(is_well_formed_utf8(sanitize_log_message(input))) << a << " " << b;
    }
  }
  // Three- and four-byte leads with every second byte and boundary continuation bytes after it.
  for (int lead = 0xe0; lead < 0x100; ++lead) {
    for (int second = 0; second < 256; ++second) {
      for (const int rest : {0x41, 0x80, 0xbf}) {
        input = {static_cast<char>(lead), static_cast<char>(second), static_cast<char>(rest), static_cast<char>(rest)};
        ASSERT_TRUE(is_well_formed_utf8(sanitize_log_message(input))) << lead << " " << second << " " << rest;
      }
    }
  }
}

}  // namespace
}  // namespace zav::client
