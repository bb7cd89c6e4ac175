#include "platform/datagram_batch.h"

#include <winsock2.h>

namespace zav::platform {

// The system has no call that sends several datagrams, so each goes with a call of its own.
std::size_t send_datagrams(NativeSocket socket, std::span<const std::span<const std::uint8_t>> datagrams,
                           const boost::asio::ip::udp::endpoint& peer) {
  for (std::size_t sent = 0; sent < datagrams.size(); ++sent) {
    // WSASendTo only reads the buffer.
    WSABUF buffer{static_cast<ULONG>(datagrams[sent].size()),
                  reinterpret_cast<char*>(const_cast<std::uint8_t*>(datagrams[sent].data()))};
    DWORD bytes = 0;
    if (WSASendTo(static_cast<SOCKET>(socket), &buffer, 1, &bytes, 0, peer.data(), static_cast<int>(peer.size()),
                  nullptr, nullptr) == 0) {
      continue;
    }
    if (WSAGetLastError() == WSAEWOULDBLOCK) return sent;
    return datagrams.size();  // lost like any datagram
  }
  return datagrams.size();
}

}  // namespace zav::platform
