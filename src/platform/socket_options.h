#pragma once
// TCP options the core sets on its own connections, best effort: a socket that refuses one keeps
// working without it.
#include <chrono>

#include "platform/socket_protection.h"

namespace zav::platform {

// Keepalive probes after `idle` without traffic.
void enable_keepalive(NativeSocket socket, std::chrono::seconds idle);

}  // namespace zav::platform
