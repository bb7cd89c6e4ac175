#pragma once
// Control fences: a PING whose payload names a fence, sent on the ordered frame queue, and the
// matching PONG, which proves that the server has processed every frame queued before it. Used
// after UDP_OPEN when datagrams bypass the frame stream.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>

#include "common/latch.h"
#include "common/result.h"
#include "common/stop_token.h"
#include "session/client_error.h"
#include "session/frame_queue.h"

namespace zav::session {

inline constexpr std::size_t MAX_PENDING_FENCES = 256;

class ControlFenceRegistry {
 public:
  struct Fence {
    std::uint64_t id;
    Latch answered;  // opens when the answer arrives
  };

  // LimitExceeded "maximum pending control fences reached" or "control fence identity space
  // exhausted".
  Result<Fence, ClientError> register_fence();
  void remove(std::uint64_t id);
  // Reader: consumes a PONG that answers a registered fence; false for every other PONG.
  bool answer(std::span<const std::uint8_t> pong_payload);
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t counter_ = 0;
  std::unordered_map<std::uint64_t, Latch> pending_;
};

// Registers a fence, queues its PING on `frames` and waits for the answer: SessionClosed when
// `session_stop` is cancelled first, Timeout "UDP_OPEN control fence" after `timeout`.
asio::awaitable<Result<void, ClientError>> run_control_fence(ControlFenceRegistry& registry, FrameQueue& frames,
                                                             std::chrono::nanoseconds timeout,
                                                             const StopToken& session_stop);

}  // namespace zav::session
