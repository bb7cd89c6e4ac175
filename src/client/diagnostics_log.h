#pragma once
// The support log: one timestamped line per notable supervisor event, in
// $LOCALAPPDATA/ZAV VPN/core.log, rotated to log.old above 1 MiB. Never fails its caller.
#include <chrono>
#include <string>
#include <string_view>

namespace zav::client {

// Appends one line, stamped now. The file work happens on the log's own thread, in order, so the
// caller never waits for the disk. Does nothing when LOCALAPPDATA is not set; every file error is
// ignored.
void log_line(std::string_view message);

// Waits until the lines logged so far are written, at most `limit`; false when some are not.
bool flush_log(std::chrono::milliseconds limit);

// The pieces of a line, for tests: "2025-03-07T09:05:01Z" (times before 1970 count as 1970), and
// the message as valid UTF-8: each byte that does not start a valid sequence turned into U+FFFD,
// control characters (U+0000..U+001F, U+007F..U+009F) into spaces, and cut to 600 characters.
std::string log_timestamp(std::chrono::system_clock::time_point now);
std::string sanitize_log_message(std::string_view message);

}  // namespace zav::client
