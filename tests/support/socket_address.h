#pragma once
// Socket addresses from text, socket options and time-outs, for tests that drive real sockets.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <optional>

namespace zav::test {

#ifdef _WIN32
using TestSocket = SOCKET;
inline void close_socket(TestSocket socket) { ::closesocket(socket); }
#else
using TestSocket = int;
inline void close_socket(TestSocket socket) { ::close(socket); }
#endif

inline sockaddr_in ipv4_address(const char* address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &out.sin_addr);
  return out;
}

inline sockaddr_in6 ipv6_address(const char* address, std::uint16_t port) {
  sockaddr_in6 out{};
  out.sin6_family = AF_INET6;
  out.sin6_port = htons(port);
  ::inet_pton(AF_INET6, address, &out.sin6_addr);
  return out;
}

// Limits every blocking send and receive on `fd`, so that no test hangs on a socket.
inline void set_socket_timeouts(TestSocket fd, std::chrono::milliseconds limit) {
#ifdef _WIN32
  const DWORD tv = static_cast<DWORD>(limit.count());
  const char* value = reinterpret_cast<const char*>(&tv);
#else
  const timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  const timeval* value = &tv;
#endif
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, value, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, value, sizeof tv);
}

// An integer option of `fd`, or nullopt when the system refuses to tell it.
inline std::optional<int> int_socket_option(TestSocket fd, int level, int option) {
  int value = 0;  // Windows writes one byte for a boolean option
#ifdef _WIN32
  int size = sizeof value;
  if (::getsockopt(fd, level, option, reinterpret_cast<char*>(&value), &size) != 0) return std::nullopt;
#else
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, option, &value, &size) != 0) return std::nullopt;
#endif
  return value;
}

// A port of 127.0.0.1 free for both TCP and UDP right now, so that a server's TLS and QUIC
// listeners can share it as a client's single configured address expects; 0 if none was found.
inline std::uint16_t free_tcp_and_udp_port() {
  for (int tries = 0; tries < 20; ++tries) {
    const TestSocket tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    const TestSocket udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = ipv4_address("127.0.0.1", 0);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      port = ntohs(address.sin_port);
    }
    close_socket(tcp);
    close_socket(udp);
    if (port != 0) return port;
  }
  return 0;
}

// Runs `start(port)` (start a server on the port, true once it listens) on a port free for TCP and
// UDP, and on another one when the port was taken between the pick and the server's bind: parallel
// tests open sockets on ephemeral ports all the time.
template <typename Start>
bool start_on_free_tcp_and_udp_port(Start start) {
  for (int tries = 0; tries < 5; ++tries) {
    if (start(free_tcp_and_udp_port())) return true;
  }
  return false;
}

}  // namespace zav::test
