#include "platform/socket_protection.h"

#include <winsock2.h>

#include "platform/windows/socket_option.h"
#include "platform/windows/win32.h"

namespace zav::platform {

// IP_UNICAST_IF for an IPv4 socket, IPV6_UNICAST_IF for an IPv6 one: the family comes from the
// socket itself.
Result<void, std::error_code> protect(std::uint32_t interface_index, NativeSocket socket) {
  const auto handle = static_cast<SOCKET>(socket);
  WSAPROTOCOL_INFOW protocol{};
  int length = sizeof protocol;
  if (getsockopt(handle, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&protocol), &length) == SOCKET_ERROR) {
    return unexpected(windows::win32_error(static_cast<DWORD>(WSAGetLastError())));
  }
  const windows::SocketOption option = windows::unicast_if_option(protocol.iAddressFamily == AF_INET6, interface_index);
  if (setsockopt(handle, option.level, option.name, reinterpret_cast<const char*>(option.value.data()),
                 static_cast<int>(option.value.size())) == SOCKET_ERROR) {
    return unexpected(windows::win32_error(static_cast<DWORD>(WSAGetLastError())));
  }
  return {};
}

}  // namespace zav::platform
