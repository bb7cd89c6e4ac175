#include "platform/socket_protection.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/windows/socket_option.h"

namespace zav::platform {
namespace {

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

TEST(SocketProtectionTest, WindowsFormIsTheBigEndianIndex) {
  EXPECT_EQ(windows::unicast_if_option_value(7), (std::array<std::uint8_t, 4>{0, 0, 0, 7}));
  EXPECT_EQ(windows::unicast_if_option_value(0x00ABCDEF), (std::array<std::uint8_t, 4>{0, 0xAB, 0xCD, 0xEF}));
}

TEST(SocketProtectionTest, PinsToTheInterfaceName) {
  if (::geteuid() != 0) GTEST_SKIP() << "SO_BINDTODEVICE needs CAP_NET_RAW";
  const std::uint32_t loopback = ::if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  Socket socket;
  const SocketProtector protector(loopback);
  ASSERT_TRUE(protector.protect(socket.get()));

  char bound[IF_NAMESIZE] = {};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockopt(socket.get(), SOL_SOCKET, SO_BINDTODEVICE, bound, &length), 0);
  EXPECT_STREQ(bound, "lo");
}

TEST(SocketProtectionTest, FailuresAreTheOperatingSystemError) {
  Socket socket;
  const auto missing = protect(0xFFFFFF, socket.get());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::error_code(ENXIO, std::system_category()));

  const auto not_a_socket = protect(::if_nametoindex("lo"), -1);
  ASSERT_FALSE(not_a_socket);
  EXPECT_EQ(not_a_socket.error(), std::error_code(EBADF, std::system_category()));
}

}  // namespace
}  // namespace zav::platform
