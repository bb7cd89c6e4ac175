#pragma once
// Reading the configuration line from standard input.
#include <optional>
#include <string>

#include "platform/standard_io.h"

namespace zav::client {

inline constexpr std::size_t CONFIG_LINE_LIMIT = 65536;

// Reads one line from `stream`: up to and including the first line feed, at most CONFIG_LINE_LIMIT + 1
// bytes, retrying interrupted reads. Reads one byte at a time so that nothing after the line feed
// is consumed: the next byte is the stop signal and belongs to the stdin watcher.
// The buffer holds the whole limit from the start and never moves, so that wiping the returned
// line wipes every copy of the token read. Returns nullopt, having wiped what was read, when the
// read fails. The caller checks the limit and the line feed.
std::optional<std::string> read_config_line(platform::NativeStream stream);

// The configuration text of a line: nullopt when the line is empty, longer than the limit or does
// not end with a line feed; otherwise the line without a leading UTF-8 byte order mark (the line
// feed stays).
std::optional<std::string_view> config_text_of(const std::string& line);

}  // namespace zav::client
