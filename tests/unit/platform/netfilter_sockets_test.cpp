#include "platform/linux/netfilter_sockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace zav::platform::linux_backend {
namespace {

int open_netfilter_socket() { return ::socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER); }

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A descriptor closed by another part of the process between the snapshot and the library's open
// hands its number to the library's socket: the socket is still new.
TEST(NetfilterSockets, ASocketOnAReusedDescriptorNumberIsNew) {
  const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(other, 0);
  const int kept = open_netfilter_socket();
  if (kept < 0) GTEST_SKIP() << "no netfilter sockets here";
  const auto before = open_netfilter_sockets();
  ::close(other);
  const int opened = open_netfilter_socket();  // the lowest free number: the one just closed
  ASSERT_EQ(opened, other);

  const auto found = new_netfilter_sockets(before);
  EXPECT_EQ(found, std::vector<int>{opened});
  EXPECT_TRUE(close_on_exec(opened));
  EXPECT_FALSE(close_on_exec(kept));  // one that was open before is left alone
  ::close(opened);
  ::close(kept);
}

TEST(NetfilterSockets, OtherSocketsAndThoseOpenBeforeAreNotNew) {
  const int kept = open_netfilter_socket();
  if (kept < 0) GTEST_SKIP() << "no netfilter sockets here";
  const auto before = open_netfilter_sockets();
  EXPECT_EQ(before.size(), 1U);
  const int route = ::socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_TRUE(new_netfilter_sockets(before).empty());
  ::close(udp);
  ::close(route);
  ::close(kept);
}

}  // namespace
}  // namespace zav::platform::linux_backend
