#pragma once
// The session's outgoing queues: the frame queue (every frame the session's operations produce)
// and the control queue (PING and PONG only, drained first by the writer). enqueue_frame is the
// one way to put a frame on either.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "common/result.h"
#include "common/stop_token.h"
#include "protocol/frame.h"
#include "session/bounded_queue.h"
#include "session/client_error.h"

namespace zav::session {

using FrameQueue = BoundedQueue<protocol::Frame>;

inline constexpr std::size_t CONTROL_QUEUE_CAPACITY = 16;

// Success; SessionClosed when `stop` is cancelled first; QueueClosed when the queue no longer
// accepts frames; Timeout "bounded frame queue" when no space came within `timeout`.
asio::awaitable<Result<void, ClientError>> enqueue_frame(FrameQueue& queue, protocol::Frame frame,
                                                         std::chrono::nanoseconds timeout, const StopToken& stop);

// A frame the session builds itself; its fields always satisfy the per-type rules, so a failure
// here is reported as a protocol error rather than trusted away.
Result<protocol::Frame, ClientError> build_frame(protocol::FrameType type, std::uint64_t object_id,
                                                 std::uint64_t offset, protocol::PayloadBuffer payload = {});

}  // namespace zav::session
