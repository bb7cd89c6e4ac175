#pragma once
// Pins the core's own sockets to the physical interface so that they never follow the tunnel's
// half-default routes. No route to the server is added: every protected socket carries the pin.
#include <cstdint>
#include <system_error>

#include "common/result.h"

namespace zav::platform {

// A native socket handle (a file descriptor on Linux, a SOCKET on Windows).
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// Pins `socket` to the interface with `interface_index`. On Linux this binds the socket to the
// interface's name (SO_BINDTODEVICE); an index that no longer exists fails here with ENXIO. On
// Windows it sets IP_UNICAST_IF (IPV6_UNICAST_IF on an IPv6 socket), and an index that no longer
// exists fails here or at the first send, as the system decides. Any failure is the operating
// system's error, never retried; the socket stays with its owner.
Result<void, std::error_code> protect(std::uint32_t interface_index, NativeSocket socket);

// The physical interface index handed to the transports. All their callers (the TCP connect and
// the QUIC attempt's UDP socket) do the same thing, so there is one operation.
class SocketProtector {
 public:
  explicit SocketProtector(std::uint32_t interface_index) : interface_index_(interface_index) {}

  std::uint32_t interface_index() const { return interface_index_; }
  Result<void, std::error_code> protect(NativeSocket socket) const {
    return platform::protect(interface_index_, socket);
  }

 private:
  std::uint32_t interface_index_;
};

}  // namespace zav::platform
