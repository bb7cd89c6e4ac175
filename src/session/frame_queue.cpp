#include "session/frame_queue.h"

namespace zav::session {

asio::awaitable<Result<void, ClientError>> enqueue_frame(FrameQueue& queue, protocol::Frame frame,
                                                         std::chrono::nanoseconds timeout, const StopToken& stop) {
  // The outcome is named first: g++ 12 destroys an awaited temporary early inside a switch condition.
  const auto outcome = co_await push_within(queue, frame, timeout, stop);
  switch (outcome) {
    case PushOutcome::Pushed: co_return Result<void, ClientError>{};
    case PushOutcome::Closed: co_return unexpected(ClientError::queue_closed());
    case PushOutcome::Stopped: co_return unexpected(ClientError::session_closed());
    case PushOutcome::TimedOut: break;
  }
  co_return unexpected(ClientError::timeout("bounded frame queue"));
}

Result<protocol::Frame, ClientError> build_frame(protocol::FrameType type, std::uint64_t object_id,
                                                 std::uint64_t offset, protocol::PayloadBuffer payload) {
  auto frame = protocol::Frame::make(type, 0, object_id, offset, std::move(payload));
  if (!frame) return unexpected(ClientError::protocol(std::move(frame.error())));
  return std::move(*frame);
}

Result<protocol::Frame, ClientError> build_frame_with_copy(protocol::FrameType type, std::uint64_t object_id,
                                                           std::uint64_t offset, std::span<const std::uint8_t> payload) {
  auto frame = protocol::Frame::make_with_copy(type, 0, object_id, offset, payload);
  if (!frame) return unexpected(ClientError::protocol(std::move(frame.error())));
  return std::move(*frame);
}

}  // namespace zav::session
