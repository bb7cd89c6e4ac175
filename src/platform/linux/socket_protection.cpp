#include "platform/socket_protection.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zav::platform {

Result<void, std::error_code> protect(std::uint32_t interface_index, NativeSocket socket) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(interface_index, name) == nullptr) {
    return unexpected(std::error_code(errno, std::system_category()));
  }
  if (::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0) {
    return unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

}  // namespace zav::platform
