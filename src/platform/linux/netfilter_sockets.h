#pragma once
// The netfilter sockets a library opened on the caller's behalf, told apart from those that were
// open before by the socket itself (its inode), not by its descriptor number: another thread may
// close a descriptor meanwhile and the library's socket then gets that number.
#include <sys/types.h>

#include <set>
#include <vector>

namespace zav::platform::linux_backend {

// The inodes of the netfilter sockets open in this process now.
std::set<ino_t> open_netfilter_sockets();

// The descriptors of netfilter sockets open now that are not among `before`, each marked
// close-on-exec (a library may open its socket without it, and a child started later would
// inherit it and keep what the socket owns alive).
std::vector<int> new_netfilter_sockets(const std::set<ino_t>& before);

}  // namespace zav::platform::linux_backend
