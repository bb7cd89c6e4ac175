#pragma once
// The core changes and inspects the network configuration only by running short fixed scripts
// through the network helper: one finds the physical interface that carries the IPv4 default
// route, the other gives the tunnel adapter its addresses, MTU, routes and DNS servers. Every call
// blocks its thread for up to the deadline (plus termination): run it off the I/O threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/stop_token.h"
#include "platform/adapter_name.h"
#include "platform/platform_error.h"

namespace zav::platform {

inline constexpr std::uint32_t MAX_PHYSICAL_INTERFACE_INDEX = 0xFFFFFF;

struct HelperLimits {
  std::chrono::milliseconds deadline{35000};
  std::chrono::milliseconds poll_interval{50};
  std::size_t max_output = 4096;
  // Cancelling it ends a running helper within one poll interval, the same way as the deadline.
  StopToken stop;
};

// Runs `script` in a child process without input and with standard error discarded, and returns
// its standard output with surrounding white space removed. Failures, in the order checked:
// start/status/collection errors (Os); still running at the deadline or when `stop` is cancelled:
// the whole process group (on Windows the job the helper runs in) is killed and reaped, "network
// helper timed out" or "network helper stopped" ("network helper stop failed" / "network helper
// cleanup failed" when killing or reaping fails); non-zero exit: "network helper failed"; more
// than `max_output` bytes: "network helper output limit"; not UTF-8: the decoding error (Utf8).
Result<std::string, PlatformError> run_network_helper(std::string_view script, const HelperLimits& limits = {});

// The index of the interface carrying the best IPv4 default route that is up and neither loopback
// nor a TUN device. A number outside 1..=16777215 is "physical interface index rejected".
Result<std::uint32_t, PlatformError> discover_physical_interface(const HelperLimits& limits = {});

// Gives the adapter with `index` (named `adapter_name`) its MTU, addresses, routes and DNS servers
// and waits until the addresses are usable. Index 0 is "invalid tunnel interface" and an invalid
// name "invalid adapter name"; neither starts a process.
Result<void, PlatformError> configure_tunnel_interface(std::uint32_t index,
                                                       std::string_view adapter_name = DEFAULT_ADAPTER_NAME,
                                                       const HelperLimits& limits = {});

// Shared by every backend: the discovery output as an index (an optional leading "+", decimal
// digits only, within 32 bits, then within 1..=16777215).
Result<std::uint32_t, PlatformError> parse_physical_interface_index(std::string_view output);

// Shared by every backend: a finished helper's output checked and trimmed (limit, UTF-8, trim).
Result<std::string, PlatformError> finish_helper_output(std::string output, std::size_t max_output);

}  // namespace zav::platform
