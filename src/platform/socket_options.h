#pragma once
// TCP options the core sets on its own connections, best effort: a socket that refuses one keeps
// working without it.
#include <chrono>
#include <cstddef>

#include "platform/socket_protection.h"

namespace zav::platform {

// Keepalive probes after `idle` without traffic.
void enable_keepalive(NativeSocket socket, std::chrono::seconds idle);

// Holds at most about `bytes` not yet sent in the system's send buffer: a write waits rather than
// queue more, so the bytes that wait for the network wait in the core's own bounded queues, where
// a second flow's frames do not stand behind megabytes of a bulk one. (Windows sizes its send
// backlog to the connection's bandwidth and delay by itself: nothing to set there.)
void limit_unsent_bytes(NativeSocket socket, std::size_t bytes);

}  // namespace zav::platform
