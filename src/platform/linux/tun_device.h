#pragma once
// Creating a Linux TUN device: IP packets without a packet-information prefix, non-blocking, closed
// on exec. With offloads every packet crosses the device behind a virtio-net header
// (TUN_OFFLOAD_HEADER_SIZE bytes), and the kernel hands over and takes TCP super-segments of up to
// 64 KiB whose checksums the header describes (checksum, TSO4 and TSO6 offloads). The adapter and
// the stack harness both create their devices here.
#include <string>

#include "common/result.h"
#include "platform/linux/unique_fd.h"
#include "platform/platform_error.h"

namespace zav::platform::linux_backend {

// Creates the device, or attaches to a persistent one of that name. Failures: opening the TUN
// control device (Os); "Wintun adapter creation failed" with the system's error.
Result<UniqueFd, PlatformError> create_tun_device(const std::string& name, bool offload);

}  // namespace zav::platform::linux_backend
