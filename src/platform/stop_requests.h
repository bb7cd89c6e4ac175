#pragma once
// The operating system's requests to end the process, turned into an orderly stop of the run:
// SIGTERM, SIGINT and SIGHUP on Linux; on Windows the console's Ctrl+C, Ctrl+Break, close, logoff
// and shutdown events. The first request calls `on_stop`; a second one, while the stop is under
// way, ends the process at once: on Linux by that signal's default action, on Windows through the
// system's default handler (exit code STATUS_CONTROL_C_EXIT).
#include <functional>
#include <string>

#include "common/result.h"

namespace zav::platform {

// Installs the watch for the rest of the process (once per process). `on_stop` runs once, on a
// thread of the watcher's (on Linux a detached thread that waits for the first signal; on Windows
// the system's handler thread). For the console's close, logoff and shutdown events Windows ends
// the process as soon as its handler returns: the handler returns only when the process has ended
// on its own or the time Windows allows for that event has passed. Errors are the system's own
// messages.
Result<void, std::string> watch_stop_requests(std::function<void()> on_stop);

}  // namespace zav::platform
