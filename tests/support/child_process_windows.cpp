// run_child on Windows: the child's standard handles are anonymous pipes, each served by a thread
// of its own (Windows cannot wait on pipes as poll does), so a child that stops reading its input
// or fills one output cannot block the others.
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "child_process.h"
#include "platform/windows/helper_process.h"
#include "platform/windows/win32.h"

namespace zav::test {
namespace {

using platform::windows::UniqueHandle;

struct Pipe {
  UniqueHandle read_end;
  UniqueHandle write_end;
};

// A pipe whose end `inherited_end` (0: read, 1: write) the child inherits.
Pipe make_pipe(int inherited_end) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) throw std::runtime_error("pipe failed");
  SetHandleInformation(inherited_end == 0 ? write_end : read_end, HANDLE_FLAG_INHERIT, 0);
  return {UniqueHandle(read_end), UniqueHandle(write_end)};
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
  Pipe in = make_pipe(0);
  Pipe out = make_pipe(1);
  Pipe err = make_pipe(1);
  const std::wstring program = platform::windows::widen(argv.at(0));
  std::wstring command_line =
      platform::windows::helper_command_line(program, std::vector<std::string>(argv.begin() + 1, argv.end()));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.read_end.get();
  startup.hStdOutput = out.write_end.get();
  startup.hStdError = err.write_end.get();
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process)) {
    throw std::runtime_error("CreateProcess failed");
  }
  const UniqueHandle child(process.hProcess);
  CloseHandle(process.hThread);
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();

  ChildOutcome outcome;
  std::thread stdout_reader(read_all, out.read_end.get(), &outcome.stdout_text);
  std::thread stderr_reader(read_all, err.read_end.get(), &outcome.stderr_text);
  // A child that ends without reading breaks the pipe, which ends the write.
  std::thread writer([&in, &input, keep_stdin_open] {
    DWORD put = 0;
    for (std::size_t written = 0; written < input.size(); written += put) {
      if (!WriteFile(in.write_end.get(), input.data() + written, static_cast<DWORD>(input.size() - written), &put,
                     nullptr)) {
        break;
      }
    }
    if (!keep_stdin_open) in.write_end.reset();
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
