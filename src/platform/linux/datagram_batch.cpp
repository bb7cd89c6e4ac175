#include "platform/datagram_batch.h"

#include <sys/socket.h>

#include <array>
#include <algorithm>
#include <cerrno>

namespace zav::platform {

namespace {

// Messages handed to one sendmmsg call; a longer batch takes more calls.
constexpr std::size_t MESSAGES_PER_CALL = 64;

}  // namespace

std::size_t send_datagrams(NativeSocket socket, std::span<const std::span<const std::uint8_t>> datagrams,
                           const boost::asio::ip::udp::endpoint& peer) {
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    const std::size_t count = std::min(datagrams.size() - sent, MESSAGES_PER_CALL);
    std::array<mmsghdr, MESSAGES_PER_CALL> messages{};
    std::array<iovec, MESSAGES_PER_CALL> pieces{};
    for (std::size_t i = 0; i < count; ++i) {
      const auto datagram = datagrams[sent + i];
      // sendmmsg only reads through these pointers.
      pieces[i] = {const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
      messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(peer.data());
      messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(peer.size());
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(socket, messages.data(), static_cast<unsigned>(count), 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return datagrams.size();  // lost like any datagram
    break;
  }
  return sent;
}

}  // namespace zav::platform
