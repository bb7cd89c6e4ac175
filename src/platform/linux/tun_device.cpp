#include "platform/linux/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
// The kernel header names a struct member `class`, a keyword in C++: renamed for this include.
#define class virtio_class
#include <linux/virtio_net.h>
#undef class
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "platform/tun_adapter.h"

namespace zav::platform::linux_backend {

static_assert(sizeof(virtio_net_hdr) == TUN_OFFLOAD_HEADER_SIZE);

Result<UniqueFd, PlatformError> create_tun_device(const std::string& name, bool offload) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return unexpected(PlatformError::os_errno(errno));

  ifreq request{};
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int header_size = TUN_OFFLOAD_HEADER_SIZE;
  const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0 ||
      (offload && (::ioctl(fd.get(), TUNSETVNETHDRSZ, &header_size) != 0 ||
                   ::ioctl(fd.get(), TUNSETOFFLOAD, offloads) != 0))) {
    return unexpected(PlatformError::with_os_cause(PlatformErrorKind::AdapterCreationFailed, errno));
  }
  return fd;
}

}  // namespace zav::platform::linux_backend
