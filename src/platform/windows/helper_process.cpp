#include "platform/windows/helper_process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "platform/windows/powershell.h"
#include "platform/windows/win32.h"

namespace zav::platform::windows {
namespace {

using Clock = std::chrono::steady_clock;

// Appends one argument: quoted when it has white space or quotes, backslashes doubled only where
// a quote follows them.
void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

// What a pipe may hold before the child's writes wait for the runner.
constexpr DWORD PIPE_BUFFER_SIZE = 64 * 1024;

// Reads what the pipe holds now, without blocking. Keeps at most `keep` bytes and drops the rest,
// so the child never waits on a full pipe for long. Returns whether anything was read; a pipe
// whose writers are all gone is done.
Result<bool, PlatformError> drain(HANDLE pipe, std::string& output, std::size_t keep) {
  char chunk[4096];
  for (bool read_any = false;; read_any = true) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) return read_any;
      return unexpected(PlatformError::os(win32_error(error)));
    }
    if (available == 0) return read_any;
    DWORD got = 0;
    if (!ReadFile(pipe, chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) return read_any;
      return unexpected(PlatformError::os(win32_error(error)));
    }
    const std::size_t room = keep - std::min(keep, output.size());
    output.append(chunk, std::min<std::size_t>(room, got));
  }
}

// A job that ends every process in it when its handle closes, so no return leaves the helper or
// a process it started behind.
Result<UniqueHandle, PlatformError> create_kill_on_close_job() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return unexpected(PlatformError::os(last_error()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION settings{};
  settings.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &settings, sizeof settings)) {
    return unexpected(PlatformError::os(last_error()));
  }
  return job;
}

UniqueHandle open_null_device(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return UniqueHandle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

std::wstring helper_command_line(const std::wstring& program, const std::vector<std::string>& arguments) {
  std::wstring line = L"\"" + program + L"\"";
  for (const std::string& argument : arguments) {
    line.push_back(L' ');
    append_argument(line, widen(argument));
  }
  return line;
}

Result<std::string, PlatformError> run_helper_process(const std::wstring& program,
                                                      const std::vector<std::string>& arguments,
                                                      const HelperLimits& limits) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end_raw = nullptr;
  HANDLE write_end_raw = nullptr;
  if (!CreatePipe(&read_end_raw, &write_end_raw, &inheritable, PIPE_BUFFER_SIZE)) {
    return unexpected(PlatformError::os(last_error()));
  }
  UniqueHandle read_end(read_end_raw);
  UniqueHandle write_end(write_end_raw);
  // Only the child's end is inherited.
  if (!SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) return unexpected(PlatformError::os(last_error()));
  UniqueHandle null_input = open_null_device(GENERIC_READ);
  UniqueHandle null_error = open_null_device(GENERIC_WRITE);
  if (!null_input || !null_error) return unexpected(PlatformError::os(last_error()));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_input.get();
  startup.hStdOutput = write_end.get();
  startup.hStdError = null_error.get();
  auto job = create_kill_on_close_job();
  if (!job) return unexpected(job.error());
  PROCESS_INFORMATION process{};
  std::wstring command_line = helper_command_line(program, arguments);
  // Started suspended, so that it is in the job before it can start anything itself.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW_FLAG | CREATE_SUSPENDED,
                      nullptr, nullptr, &startup, &process)) {
    return unexpected(PlatformError::os(last_error()));
  }
  UniqueHandle child(process.hProcess);
  UniqueHandle main_thread(process.hThread);
  if (!AssignProcessToJobObject(job->get(), child.get())) {
    const std::error_code error = last_error();
    TerminateProcess(child.get(), 1);
    return unexpected(PlatformError::os(error));
  }
  if (ResumeThread(main_thread.get()) == static_cast<DWORD>(-1)) return unexpected(PlatformError::os(last_error()));
  main_thread.reset();
  write_end.reset();  // the pipe now ends when the child's copies do

  const Clock::time_point deadline = Clock::now() + limits.deadline;
  const std::size_t keep = limits.max_output + 1;
  std::string output;
  for (;;) {
    const auto drained = drain(read_end.get(), output, keep);
    if (!drained) return unexpected(drained.error());
    const Clock::time_point now = Clock::now();
    const bool stopped = limits.stop.is_cancelled();
    if (now >= deadline || stopped) {
      // It may have exited just now: then its result counts.
      if (WaitForSingleObject(child.get(), 0) == WAIT_OBJECT_0) break;
      if (!TerminateJobObject(job->get(), 1)) {
        return unexpected(PlatformError::with_os_cause(PlatformErrorKind::HelperStopFailed, last_error()));
      }
      if (WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0) {
        return unexpected(PlatformError::with_os_cause(PlatformErrorKind::HelperCleanupFailed, last_error()));
      }
      return unexpected(PlatformError(stopped ? PlatformErrorKind::HelperStopped : PlatformErrorKind::HelperTimedOut));
    }
    // A pipe cannot be waited on: while output flows, look again at once (well, after 1 ms).
    const std::chrono::milliseconds turn = *drained ? std::chrono::milliseconds(1) : limits.poll_interval;
    const auto wait = std::min<Clock::duration>(turn, deadline - now);
    const DWORD wait_ms = static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    const DWORD waited = WaitForSingleObject(child.get(), wait_ms);
    if (waited == WAIT_OBJECT_0) break;
    if (waited == WAIT_FAILED) return unexpected(PlatformError::os(last_error()));
  }
  if (const auto drained = drain(read_end.get(), output, keep); !drained) return unexpected(drained.error());
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(child.get(), &exit_code)) return unexpected(PlatformError::os(last_error()));
  if (exit_code != 0) return unexpected(PlatformError(PlatformErrorKind::HelperFailed));
  return finish_helper_output(std::move(output), limits.max_output);
}

}  // namespace zav::platform::windows
