#pragma once
// The packet loop of one path: the adapter's packets through the userspace stack into flows, and
// the flows' packets back. Five tasks move them: the TUN reader (adapter -> stack; on Windows on a
// thread of its own), the stack's runner, the TUN writer (stack -> adapter), and the TCP and UDP
// workers. The loop returns when its token is cancelled or the session closes
// (success), or when a task ends (its error), after stopping and joining everything it started.
// The adapter outlives it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/error.h"
#include "common/result.h"
#include "common/stop_token.h"
#include "netstack/config.h"
#include "packet/flow_context.h"
#include "packet/udp_worker.h"
#include "platform/tun_adapter.h"

namespace zav::packet {

struct PacketLoopSettings {
  // MTU 1280, 256 packets per channel, 128 waiting connections, 64 KiB windows; device_offload
  // follows the adapter.
  netstack::NetstackConfig netstack;
  UdpIdleLimits udp_idle;
};

// Runs the loop on `executor` (the runtime's, not a strand: the tasks take strands of their own).
asio::awaitable<Result<void, ErrorSource>> run_packet_loop(asio::any_io_executor executor,
                                                           std::shared_ptr<platform::TunAdapter> adapter,
                                                           StopToken run_token,
                                                           std::shared_ptr<const FlowContext> context,
                                                           PacketLoopSettings settings = {});

}  // namespace zav::packet
