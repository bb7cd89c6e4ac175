#include "platform/tun_adapter.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/unique_fd.h"

namespace zav::platform {

Result<std::shared_ptr<TunAdapter>, PlatformError> TunAdapter::open(std::string_view name) {
  if (!is_valid_adapter_name(name)) return unexpected(PlatformError(PlatformErrorKind::InvalidAdapterName));
  const std::string interface_name(name);
  // Attaching to someone else's persistent device would leave it behind after the run.
  if (::if_nametoindex(interface_name.c_str()) != 0) {
    return unexpected(PlatformError(PlatformErrorKind::AdapterCreationFailed,
                                    ErrorSource("an interface named " + interface_name + " already exists")));
  }
  linux_backend::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return unexpected(PlatformError::os_errno(errno));

  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(request.ifr_name, interface_name.data(), interface_name.size());
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    return unexpected(PlatformError::with_os_cause(PlatformErrorKind::AdapterCreationFailed, errno));
  }
  const std::uint32_t index = ::if_nametoindex(interface_name.c_str());
  if (index == 0) return unexpected(PlatformError::with_os_cause(PlatformErrorKind::AdapterIndexUnavailable, errno));

  return std::shared_ptr<TunAdapter>(new TunAdapter(fd.release(), interface_name, index));
}

TunAdapter::~TunAdapter() { ::close(fd_); }

Result<void, PlatformError> TunAdapter::send(std::span<const std::uint8_t> packet) {
  if (packet.size() < kMinPacketSize || packet.size() > kMaxPacketSize) return {};
  for (;;) {
    if (::write(fd_, packet.data(), packet.size()) >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == ENOBUFS) return {};  // queue full: drop
    return unexpected(PlatformError::with_os_cause(PlatformErrorKind::SendFailed, errno));
  }
}

Result<std::optional<std::size_t>, PlatformError> TunAdapter::receive(std::span<std::uint8_t> buffer,
                                                                      std::chrono::milliseconds wait) {
  for (bool waited = false;; waited = true) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return unexpected(PlatformError::with_os_cause(PlatformErrorKind::ReceiveFailed, errno));
    if (waited) return std::optional<std::size_t>();
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      return unexpected(PlatformError::with_os_cause(PlatformErrorKind::ReceiveFailed, errno));
    }
  }
}

}  // namespace zav::platform
