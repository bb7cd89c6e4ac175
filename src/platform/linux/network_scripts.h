#pragma once
// The Linux network helper scripts (/bin/sh with iproute2). Fixed texts: only the tunnel interface
// index and the validated adapter name are inserted, so no other outside input reaches a shell.
#include <cstdint>
#include <string>
#include <string_view>

namespace zav::platform::linux_backend {

// Among the IPv4 default routes whose interface is up (carrier present) and is neither loopback
// nor a TUN device, the one with the lowest metric; writes its interface index without a line
// feed, or exits with status 1 when there is none.
std::string_view physical_interface_script();

// Refuses an interface whose name is not `adapter_name`; sets MTU 1280 and brings the link up;
// adds 10.77.77.2/32 and fd77:77:77::2/128, the four half-default routes with metric 1, DNS
// 1.1.1.1 and 1.0.0.1 through resolvectl where a resolver service answers and manages this network
// namespace (the system's own, where it runs); waits up to 8 s in
// 100 ms steps until both addresses are usable; writes "configured". `adapter_name` must be valid
// (is_valid_adapter_name).
std::string tunnel_configuration_script(std::uint32_t index, std::string_view adapter_name);

}  // namespace zav::platform::linux_backend
