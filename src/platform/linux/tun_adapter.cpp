#include "platform/tun_adapter.h"

#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/tun_device.h"

namespace zav::platform {

Result<std::shared_ptr<TunAdapter>, PlatformError> TunAdapter::open(std::string_view name, TunOffload offload) {
  if (!is_valid_adapter_name(name)) return unexpected(PlatformError(PlatformErrorKind::InvalidAdapterName));
  const std::string interface_name(name);
  // Attaching to someone else's persistent device would leave it behind after the run.
  if (::if_nametoindex(interface_name.c_str()) != 0) {
    return unexpected(PlatformError(PlatformErrorKind::AdapterCreationFailed,
                                    ErrorSource("an interface named " + interface_name + " already exists")));
  }
  const bool with_offloads = offload == TunOffload::On;
  auto fd = linux_backend::create_tun_device(interface_name, with_offloads);
  if (!fd) return unexpected(fd.error());
  const std::uint32_t index = ::if_nametoindex(interface_name.c_str());
  if (index == 0) return unexpected(PlatformError::with_os_cause(PlatformErrorKind::AdapterIndexUnavailable, errno));

  return std::shared_ptr<TunAdapter>(
      new TunAdapter(fd->release(), interface_name, index, with_offloads ? TUN_OFFLOAD_HEADER_SIZE : 0));
}

std::shared_ptr<TunAdapter> TunAdapter::adopt(int fd, std::string name, std::uint32_t interface_index,
                                             std::size_t frame_header_size) {
  return std::shared_ptr<TunAdapter>(new TunAdapter(fd, std::move(name), interface_index, frame_header_size));
}

TunAdapter::~TunAdapter() { ::close(fd_); }

Result<void, PlatformError> TunAdapter::send(std::span<const std::uint8_t> frame) {
  if (frame.size() < frame_header_size_ + MIN_PACKET_SIZE || frame.size() > frame_header_size_ + MAX_PACKET_SIZE) {
    return {};
  }
  for (;;) {
    if (::write(fd_, frame.data(), frame.size()) >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == ENOBUFS) return {};  // queue full: drop
    return unexpected(PlatformError::with_os_cause(PlatformErrorKind::SendFailed, errno));
  }
}

Result<std::optional<std::size_t>, PlatformError> TunAdapter::receive(std::span<std::uint8_t> buffer,
                                                                      std::chrono::milliseconds wait) {
  for (bool waited = false;; waited = true) {
    auto received = receive_now(buffer);
    if (!received || *received || waited) return received;
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      return unexpected(PlatformError::with_os_cause(PlatformErrorKind::ReceiveFailed, errno));
    }
  }
}

Result<std::optional<std::size_t>, PlatformError> TunAdapter::receive_now(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::optional<std::size_t>();
    return unexpected(PlatformError::with_os_cause(PlatformErrorKind::ReceiveFailed, errno));
  }
}

}  // namespace zav::platform
