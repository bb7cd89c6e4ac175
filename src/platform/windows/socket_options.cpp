#include "platform/socket_options.h"

#include <winsock2.h>
#include <mstcpip.h>

namespace zav::platform {

// The idle time goes with the probe interval in one call (SIO_KEEPALIVE_VALS); one second between
// probes is the system's own default.
void enable_keepalive(NativeSocket socket, std::chrono::seconds idle) {
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
  settings.keepaliveinterval = 1000;
  DWORD returned = 0;
  WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr,
           nullptr);
}

void limit_unsent_bytes(NativeSocket, std::size_t) {}

}  // namespace zav::platform
