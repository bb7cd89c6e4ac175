#pragma once
// Small socket helpers for the platform's end-to-end tests.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "socket_address.h"

namespace zav::platform::test {

using zav::test::ipv4_address;
using zav::test::ipv6_address;

class Socket {
 public:
  // Blocking, with 3 s limits on sends and receives, so no test hangs.
  Socket(int family, int type) : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {
    set_timeout(3000);
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int get() const { return fd_; }
  void set_timeout(int milliseconds) const { zav::test::set_socket_timeouts(fd_, std::chrono::milliseconds(milliseconds)); }

 private:
  int fd_;
};

template <typename Address>
bool bind_to(const Socket& socket, const Address& address) {
  return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

template <typename Address>
bool connect_to(const Socket& socket, const Address& address) {
  return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

template <typename Address>
bool send_to(const Socket& socket, const Address& address, std::string_view payload) {
  return ::sendto(socket.get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) == static_cast<ssize_t>(payload.size());
}

}  // namespace zav::platform::test
