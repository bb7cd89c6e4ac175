#include "client/config_line.h"

#include "common/secure_wipe.h"

namespace zav::client {

std::optional<std::string> read_config_line(platform::NativeStream stream) {
  std::string line;
  // All of it at once: growing the buffer would free earlier copies of the token unwiped.
  line.reserve(CONFIG_LINE_LIMIT + 1);
  while (line.size() <= CONFIG_LINE_LIMIT) {
    std::uint8_t byte = 0;
    const auto got = platform::read_some(stream, std::span(&byte, 1));
    if (!got) {
      secure_wipe(line);
      return std::nullopt;
    }
    if (*got == 0) break;
    line.push_back(static_cast<char>(byte));
    if (byte == '\n') break;
  }
  return line;
}

std::optional<std::string_view> config_text_of(const std::string& line) {
  if (line.empty() || line.size() > CONFIG_LINE_LIMIT || line.back() != '\n') return std::nullopt;
  std::string_view text(line);
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

}  // namespace zav::client
