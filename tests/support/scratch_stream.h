#pragma once
// Native streams for tests of code that reads and writes what the system hands it: a scratch file
// with given content (an anonymous memory file on Linux, a temporary file deleted on close on
// Windows), and the write end of a pipe whose reader has gone.
#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <random>

#include "platform/windows/win32.h"
#else
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#endif

#include <string>
#include <string_view>

#include "platform/standard_io.h"

namespace zav::test {

inline void close_stream(platform::NativeStream stream) {
#ifdef _WIN32
  CloseHandle(stream);
#else
  ::close(stream);
#endif
}

class ScratchFile {
 public:
  explicit ScratchFile(std::string_view content) {
#ifdef _WIN32
    const auto path = std::filesystem::temp_directory_path() /
                      ("zav-scratch-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(std::random_device()()));
    handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    DWORD written = 0;
    WriteFile(handle_, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    SetFilePointer(handle_, 0, nullptr, FILE_BEGIN);
#else
    handle_ = ::memfd_create("zav-scratch", MFD_CLOEXEC);
    (void)::write(handle_, content.data(), content.size());
    ::lseek(handle_, 0, SEEK_SET);
#endif
  }
  ~ScratchFile() { close_stream(handle_); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  platform::NativeStream get() const { return handle_; }

  // Everything the file holds, wherever its position is.
  std::string contents() const {
#ifdef _WIN32
    LARGE_INTEGER size{};
    GetFileSizeEx(handle_, &size);
    std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
    OVERLAPPED at_start{};
    DWORD got = 0;
    if (!text.empty()) ReadFile(handle_, text.data(), static_cast<DWORD>(text.size()), &got, &at_start);
    text.resize(got);
#else
    std::string text(static_cast<std::size_t>(::lseek(handle_, 0, SEEK_END)), '\0');
    text.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(handle_, text.data(), text.size(), 0))));
#endif
    return text;
  }

 private:
  platform::NativeStream handle_;
};

// A pipe whose read end is closed: every write to it fails.
class PipeWithoutReader {
 public:
  PipeWithoutReader() {
#ifdef _WIN32
    HANDLE reader = nullptr;
    CreatePipe(&reader, &writer_, nullptr, 0);
    CloseHandle(reader);
#else
    int ends[2] = {-1, -1};
    if (::pipe(ends) == 0) ::close(ends[0]);
    writer_ = ends[1];
#endif
  }
  ~PipeWithoutReader() { close_stream(writer_); }
  PipeWithoutReader(const PipeWithoutReader&) = delete;
  PipeWithoutReader& operator=(const PipeWithoutReader&) = delete;

  platform::NativeStream writer() const { return writer_; }

  // The system's message for that failure.
  static std::string write_error() {
#ifdef _WIN32
    return platform::windows::win32_error(ERROR_NO_DATA).message();
#else
    return std::system_category().message(EPIPE);
#endif
  }

 private:
  platform::NativeStream writer_;
};

}  // namespace zav::test
