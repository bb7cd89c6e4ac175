#include "session/control_fence.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>

#include "common/async.h"
#include "protocol/control.h"

namespace zav::session {

Result<ControlFenceRegistry::Fence, ClientError> ControlFenceRegistry::register_fence() {
  std::lock_guard lock(mutex_);
  if (pending_.size() >= MAX_PENDING_FENCES) {
    return unexpected(ClientError::limit_exceeded("maximum pending control fences reached"));
  }
  if (counter_ == std::numeric_limits<std::uint64_t>::max()) {
    return unexpected(ClientError::limit_exceeded("control fence identity space exhausted"));
  }
  const std::uint64_t id = ++counter_;
  Latch answered;
  pending_.emplace(id, answered);
  return Fence{id, answered};
}

void ControlFenceRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  pending_.erase(id);
}

bool ControlFenceRegistry::answer(std::span<const std::uint8_t> pong_payload) {
  const auto id = protocol::fence_identity(pong_payload);
  if (!id) return false;
  std::lock_guard lock(mutex_);
  auto it = pending_.find(*id);
  if (it == pending_.end()) return false;
  it->second.open();
  pending_.erase(it);
  return true;
}

std::size_t ControlFenceRegistry::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

asio::awaitable<Result<void, ClientError>> run_control_fence(ControlFenceRegistry& registry, FrameQueue& frames,
                                                             std::chrono::nanoseconds timeout,
                                                             const StopToken& session_stop) {
  using namespace asio::experimental::awaitable_operators;
  auto fence = registry.register_fence();
  if (!fence) co_return unexpected(std::move(fence.error()));
  struct Unregister {
    ControlFenceRegistry& registry;
    std::uint64_t id;
    ~Unregister() { registry.remove(id); }
  } unregister{registry, fence->id};

  auto ping = build_frame_with_copy(protocol::FrameType::Ping, 0, 0, protocol::fence_ping_payload(fence->id));
  if (!ping) co_return unexpected(std::move(ping.error()));
  if (auto queued = co_await enqueue_frame(frames, std::move(*ping), timeout, session_stop); !queued) {
    co_return unexpected(std::move(queued.error()));
  }
  if (fence->answered.is_open()) co_return Result<void, ClientError>{};
  (void)co_await (fence->answered.wait() || session_stop.wait() ||
                  sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout)));
  // When the caller is cancelled every arm returns, in an order the event loop picks (on Windows
  // the answer's wait comes first), so the tokens say what ended the wait, not the arm.
  if (fence->answered.is_open()) co_return Result<void, ClientError>{};
  if (session_stop.is_cancelled()) co_return unexpected(ClientError::session_closed());
  co_return unexpected(ClientError::timeout("UDP_OPEN control fence"));
}

}  // namespace zav::session
