#pragma once
// The session's outgoing queues: the frame queue (every frame the session's operations produce)
// and the control queue (PING and PONG only, drained first by the writer). enqueue_frame is the
// one way to put a frame on either.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "common/stop_token.h"
#include "protocol/frame.h"
#include "session/bounded_queue.h"
#include "session/client_error.h"

namespace zav::session {

// A frame weighs its payload.
struct PayloadWeight {
  static std::size_t weight(const protocol::Frame& frame) { return frame.payload().size(); }
};

using FrameQueue = BoundedQueue<protocol::Frame, PayloadWeight>;

inline constexpr std::size_t CONTROL_QUEUE_CAPACITY = 16;

// Payload bytes the frame queue holds at most, besides its capacity in frames. Frames that carry
// no payload (acknowledgements, FINs) are not held back by it. A bulk upload then keeps a short
// backlog instead of 128 full frames: frames of other streams do not wait behind megabytes, and
// the bytes in flight stay within the processor's caches.
inline constexpr std::size_t FRAME_QUEUE_PAYLOAD_BUDGET = 64 * 1024;

// Success; SessionClosed when `stop` is cancelled first; QueueClosed when the queue no longer
// accepts frames; Timeout "bounded frame queue" when no space came within `timeout`.
asio::awaitable<Result<void, ClientError>> enqueue_frame(FrameQueue& queue, protocol::Frame frame,
                                                         std::chrono::nanoseconds timeout, const StopToken& stop);

// A frame the session builds itself; its fields always satisfy the per-type rules, so a failure
// here is reported as a protocol error rather than trusted away.
Result<protocol::Frame, ClientError> build_frame(protocol::FrameType type, std::uint64_t object_id,
                                                 std::uint64_t offset, protocol::PayloadBuffer payload = {});
// As build_frame, with a copy of `payload`; a copy that cannot be allocated is the protocol error
// AllocationFailed.
Result<protocol::Frame, ClientError> build_frame_with_copy(protocol::FrameType type, std::uint64_t object_id,
                                                           std::uint64_t offset, std::span<const std::uint8_t> payload);

}  // namespace zav::session
