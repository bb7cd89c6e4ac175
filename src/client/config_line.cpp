#include "client/config_line.h"

#include <unistd.h>

#include <cerrno>

#include "common/secure_wipe.h"

namespace zav::client {

std::optional<std::string> read_config_line(int fd) {
  std::string line;
  // All of it at once: growing the buffer would free earlier copies of the token unwiped.
  line.reserve(kConfigLineLimit + 1);
  while (line.size() <= kConfigLineLimit) {
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      secure_wipe(line);
      return std::nullopt;
    }
    if (got == 0) break;
    line.push_back(byte);
    if (byte == '\n') break;
  }
  return line;
}

std::optional<std::string_view> config_text_of(const std::string& line) {
  if (line.empty() || line.size() > kConfigLineLimit || line.back() != '\n') return std::nullopt;
  std::string_view text(line);
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

}  // namespace zav::client
