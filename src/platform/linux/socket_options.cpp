#include "platform/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace zav::platform {

void enable_keepalive(NativeSocket socket, std::chrono::seconds idle) {
  const int on = 1;
  const int idle_seconds = static_cast<int>(idle.count());
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
}

void limit_unsent_bytes(NativeSocket socket, std::size_t bytes) {
  const int limit = static_cast<int>(bytes);
  ::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
}

}  // namespace zav::platform
