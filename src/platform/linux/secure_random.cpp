#include "platform/secure_random.h"

#include <sys/random.h>

#include <cerrno>

namespace zav::platform {

Result<void, std::error_code> fill_secure_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(std::error_code(errno, std::system_category()));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace zav::platform
