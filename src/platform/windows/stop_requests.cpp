#include "platform/stop_requests.h"

#include <windows.h>

#include <atomic>

#include "platform/windows/win32.h"

namespace zav::platform {
namespace {

// How long Windows lets a console process handle the console's close event (5 s), and a logoff
// or shutdown (20 s), before it ends the process itself; a little less, so the handler's own
// return comes first.
constexpr DWORD CLOSE_EVENT_ALLOWANCE_MS = 4500;
constexpr DWORD SESSION_END_ALLOWANCE_MS = 19000;

std::atomic<bool> stop_requested{false};
// Set once before the handler is installed, never changed after.
std::function<void()>* stop_callback = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  DWORD allowance = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
      allowance = CLOSE_EVENT_ALLOWANCE_MS;
      break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      allowance = SESSION_END_ALLOWANCE_MS;
      break;
    default:
      return FALSE;
  }
  // A second request: the default handler ends the process at once.
  if (stop_requested.exchange(true)) return FALSE;
  (*stop_callback)();
  // Windows ends the process as soon as a close, logoff or shutdown handler returns: wait for the
  // stopped run to end the process itself (which ends this thread too), within the allowance.
  if (allowance != 0) Sleep(allowance);
  return TRUE;
}

}  // namespace

Result<void, std::string> watch_stop_requests(std::function<void()> on_stop) {
  stop_callback = new std::function<void()>(std::move(on_stop));  // lives as long as the process
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) return unexpected(windows::last_error().message());
  return {};
}

}  // namespace zav::platform
