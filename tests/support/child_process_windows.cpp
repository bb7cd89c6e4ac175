// run_child on Windows: the child's standard handles are anonymous pipes, each served by a thread
// of its own (Windows cannot wait on pipes as poll does), so a child that stops reading its input
// or fills one output cannot block the others.
#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "child_process.h"

namespace zav::test {
namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  void reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A pipe whose end `inherited_end` (0: read, 1: write) the child inherits.
void make_pipe(Handle& read_end, Handle& write_end, int inherited_end) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  if (!CreatePipe(read_end.out(), write_end.out(), &inheritable, 0)) throw std::runtime_error("pipe failed");
  SetHandleInformation(inherited_end == 0 ? write_end.get() : read_end.get(), HANDLE_FLAG_INHERIT, 0);
}

// One argument as the child's C runtime splits the command line: quoted when it holds white space
// or quotes, with backslashes doubled before a quote.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

void read_all(HANDLE from, std::string* into) {
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) into->append(buffer, got);
}

}  // namespace

std::string core_binary() { return std::string(ZAV_BINARY_DIR) + "/bin/zav-core.exe"; }

ChildOutcome run_child(const std::vector<std::string>& argv, const std::string& input,
                       std::chrono::milliseconds limit, bool keep_stdin_open) {
  Handle in_read, in_write, out_read, out_write, err_read, err_write;
  make_pipe(in_read, in_write, 0);
  make_pipe(out_read, out_write, 1);
  make_pipe(err_read, err_write, 1);

  std::wstring command_line;
  for (const auto& argument : argv) {
    if (!command_line.empty()) command_line += L' ';
    command_line += quoted(std::filesystem::path(argument).native());
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read.get();
  startup.hStdOutput = out_write.get();
  startup.hStdError = err_write.get();
  PROCESS_INFORMATION process{};
  const std::wstring program = std::filesystem::path(argv.at(0)).native();
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process)) {
    throw std::runtime_error("CreateProcess failed");
  }
  const Handle child(process.hProcess);
  CloseHandle(process.hThread);
  in_read.reset();
  out_write.reset();
  err_write.reset();

  ChildOutcome outcome;
  std::thread stdout_reader(read_all, out_read.get(), &outcome.stdout_text);
  std::thread stderr_reader(read_all, err_read.get(), &outcome.stderr_text);
  // A child that ends without reading breaks the pipe, which ends the write.
  std::thread writer([&in_write, &input, keep_stdin_open] {
    DWORD put = 0;
    for (std::size_t written = 0; written < input.size(); written += put) {
      if (!WriteFile(in_write.get(), input.data() + written, static_cast<DWORD>(input.size() - written), &put,
                     nullptr)) {
        break;
      }
    }
    if (!keep_stdin_open) in_write.reset();
  });
  if (WaitForSingleObject(child.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    outcome.timed_out = true;
    TerminateProcess(child.get(), 1);
    WaitForSingleObject(child.get(), INFINITE);
  }
  // The child's end closes its ends of the pipes, which ends the readers and a blocked writer.
  writer.join();
  stdout_reader.join();
  stderr_reader.join();
  DWORD code = 0;
  if (!outcome.timed_out && GetExitCodeProcess(child.get(), &code)) outcome.exit_code = static_cast<int>(code);
  return outcome;
}

}  // namespace zav::test
