#include "platform/linux/netfilter_sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

namespace zav::platform::linux_backend {

namespace {

// The socket's inode when `fd` is a netfilter socket.
std::optional<ino_t> netfilter_socket_inode(int fd) {
  int domain = 0;
  int protocol = 0;
  socklen_t length = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_NETLINK) return std::nullopt;
  length = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 || protocol != NETLINK_NETFILTER) {
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return status.st_ino;
}

template <typename Visit>
void for_each_descriptor(Visit visit) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) visit(fd);
  }
  ::closedir(dir);
}

}  // namespace

std::set<ino_t> open_netfilter_sockets() {
  std::set<ino_t> inodes;
  for_each_descriptor([&](int fd) {
    if (auto inode = netfilter_socket_inode(fd)) inodes.insert(*inode);
  });
  return inodes;
}

std::vector<int> new_netfilter_sockets(const std::set<ino_t>& before) {
  std::vector<int> found;
  for_each_descriptor([&](int fd) {
    const auto inode = netfilter_socket_inode(fd);
    if (!inode || before.contains(*inode)) return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    found.push_back(fd);
  });
  return found;
}

}  // namespace zav::platform::linux_backend
