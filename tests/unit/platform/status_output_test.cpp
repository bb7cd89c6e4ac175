// Status lines reach standard output byte for byte: one line feed, no carriage return (on Windows
// the C runtime's descriptors are in text mode and would add one).
#include "platform/status_output.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace zav::platform {
namespace {

// Points standard output at a pipe for the life of the object and reads back what arrived.
class CapturedStdout {
 public:
  CapturedStdout() {
#ifdef _WIN32
    CreatePipe(&read_end_, &write_end_, nullptr, 0);
    saved_ = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, write_end_);
#else
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read_end_ = ends[0];
    write_end_ = ends[1];
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(write_end_, STDOUT_FILENO);
#endif
  }
  ~CapturedStdout() {
#ifdef _WIN32
    CloseHandle(read_end_);
#else
    ::close(read_end_);
#endif
  }

  // Restores standard output and returns what was written to it.
  std::string finish() {
    std::string out;
    char chunk[256];
#ifdef _WIN32
    SetStdHandle(STD_OUTPUT_HANDLE, saved_);
    CloseHandle(write_end_);
    DWORD got = 0;
    while (ReadFile(read_end_, chunk, sizeof chunk, &got, nullptr) && got > 0) out.append(chunk, got);
#else
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(write_end_);
    for (ssize_t got; (got = ::read(read_end_, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(got));
#endif
    return out;
  }

 private:
#ifdef _WIN32
  HANDLE read_end_ = nullptr;
  HANDLE write_end_ = nullptr;
  HANDLE saved_ = nullptr;
#else
  int read_end_ = -1;
  int write_end_ = -1;
  int saved_ = -1;
#endif
};

TEST(StatusOutput, LinesReachStandardOutputWhole) {
  CapturedStdout captured;
  print_status("CONNECTING");
  print_status("CONNECTED");
  ASSERT_TRUE(flush_status_output(std::chrono::seconds(5)));
  EXPECT_EQ(captured.finish(), "CONNECTING\nCONNECTED\n");
}

}  // namespace
}  // namespace zav::platform
