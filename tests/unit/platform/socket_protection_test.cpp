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
  explicit Socket(int family = AF_INET) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

TEST(SocketProtectionTest, WindowsFormIsTheBigEndianIndexForIpv4AndTheHostOrderIndexForIpv6) {
  EXPECT_EQ(windows::unicast_if_option_value(7), (std::array<std::uint8_t, 4>{0, 0, 0, 7}));
  EXPECT_EQ(windows::unicast_if_option_value(0x00ABCDEF), (std::array<std::uint8_t, 4>{0, 0xAB, 0xCD, 0xEF}));
  const auto v4 = windows::unicast_if_option(false, 0x00ABCDEF);
  EXPECT_EQ(std::pair(v4.level, v4.name), std::pair(0, 31));
  EXPECT_EQ(v4.value, (std::array<std::uint8_t, 4>{0, 0xAB, 0xCD, 0xEF}));
  const auto v6 = windows::unicast_if_option(true, 0x00ABCDEF);
  EXPECT_EQ(std::pair(v6.level, v6.name), std::pair(41, 31));
  EXPECT_EQ(v6.value, (std::array<std::uint8_t, 4>{0xEF, 0xCD, 0xAB, 0}));
}

TEST(SocketProtectionTest, PinsIpv4AndIpv6SocketsToTheInterfaceName) {
  if (::geteuid() != 0) GTEST_SKIP() << "SO_BINDTODEVICE needs CAP_NET_RAW";
  const std::uint32_t loopback = ::if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  for (const int family : {AF_INET, AF_INET6}) {
    Socket socket(family);
    ASSERT_GE(socket.get(), 0);
    const SocketProtector protector(loopback);
    ASSERT_TRUE(protector.protect(socket.get())) << "family " << family;

    char bound[IF_NAMESIZE] = {};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockopt(socket.get(), SOL_SOCKET, SO_BINDTODEVICE, bound, &length), 0);
    EXPECT_STREQ(bound, "lo") << "family " << family;
  }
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
