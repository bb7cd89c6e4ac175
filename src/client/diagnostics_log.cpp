#include "client/diagnostics_log.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/environment.h"
#include "common/serial_worker.h"
#include "common/utf8.h"

namespace zav::client {
namespace {

constexpr std::uintmax_t ROTATION_THRESHOLD = 1048576;
constexpr std::size_t MESSAGE_CAP = 600;
// Lines waiting for the disk; beyond it new lines are dropped rather than held in memory.
constexpr std::size_t QUEUED_LINES_LIMIT = 256;

// Runs on the log's own thread: the file work never holds up the caller.
void append_line(const std::filesystem::path& folder, const std::string& line) {
  const std::filesystem::path file = folder / "core.log";
  std::error_code ignored;
  const auto size = std::filesystem::file_size(file, ignored);
  if (!ignored && size > ROTATION_THRESHOLD) std::filesystem::rename(file, folder / "log.old", ignored);
  std::filesystem::create_directories(folder, ignored);
  std::ofstream out(file, std::ios::app | std::ios::binary);
  if (out) out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

// Never destroyed: the process may end while a write hangs on a stuck disk.
SerialWorker& log_writer() {
  static SerialWorker* worker = new SerialWorker(QUEUED_LINES_LIMIT);
  return *worker;
}

}  // namespace

std::string log_timestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(now);
  if (seconds.time_since_epoch().count() < 0) seconds = sys_seconds{};
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string sanitize_log_message(std::string_view message) {
  std::string out;
  out.reserve(std::min(message.size(), MESSAGE_CAP * 4));
  std::size_t characters = 0;
  for (std::size_t i = 0; i < message.size() && characters < MESSAGE_CAP; ++characters) {
    const auto character = decode_utf8_character(message.substr(i));
    if (!character) {
      out += "\xEF\xBF\xBD";  // not UTF-8: the replacement character keeps the line valid
      ++i;
      continue;
    }
    const char32_t c = character->code_point;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      out += ' ';
    } else {
      out.append(message.substr(i, character->length));
    }
    i += character->length;
  }
  return out;
}

void log_line(std::string_view message) {
  const auto base = local_app_data();
  if (!base) return;
  const std::filesystem::path folder = *base / "ZAV VPN";
  std::string line = log_timestamp(std::chrono::system_clock::now()) + " " + sanitize_log_message(message) + "\n";
  log_writer().submit([folder, line = std::move(line)] { append_line(folder, line); });
}

bool flush_log(std::chrono::milliseconds limit) { return log_writer().flush(limit); }

}  // namespace zav::client
