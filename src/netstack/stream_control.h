#pragma once
// What a BridgedTcpStream and the runner share (netstack/bridge.h). The bytes wait in blocks: the
// runner copies a connection's received bytes from its ring into `receive` and the bytes given
// for sending from `send` into its ring, and the application moves whole blocks in and out (or
// copies, through read_some and write_some). For the bridge's own files only.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "netstack/bridge_channels.h"
#include "protocol/block_queue.h"

namespace zav::netstack::detail {

// `lock` guards everything but the wake-ups and is held only for block moves, the runner's copies
// and flag changes.
struct StreamControl {
  enum class Side { Open, Closing, Closed };

  StreamControl(std::size_t window, std::shared_ptr<RunnerWake> runner, std::uint64_t id)
      : window(window), runner(std::move(runner)), id(id) {}

  // Tells the runner this stream acted. Once queued, later acts ride along until the runner takes
  // the queue and clears the flag (before it looks at the stream).
  void touch() {
    if (!queued.exchange(true)) runner->touch(id);
  }

  std::mutex lock;
  // Received bytes not yet taken: the runner moves more only while fewer than `window` wait, and
  // when the connection closes it moves the rest of its ring too (at most a window more).
  protocol::BlockQueue receive;
  // Bytes given for sending, not yet in the connection's ring: a stream gives more only while
  // fewer than `window` wait.
  protocol::BlockQueue send;
  const std::size_t window;
  Side receive_state = Side::Open;
  Side send_state = Side::Open;
  bool reset = false;
  bool abort_requested = false;
  bool dropped = false;
  Wake reader_wake;
  Wake writer_wake;
  bool ended = false;  // `on_ended` has run or is due
  std::function<void()> on_ended;
  std::shared_ptr<RunnerWake> runner;
  const std::uint64_t id;  // the connection's
  std::atomic<bool> queued{false};

  // Under `lock`, after a change of state: what to call (after unlocking) when the connection has
  // just ended both ways or lost its stream.
  std::function<void()> take_end() {
    if (ended || !(dropped || (receive_state == Side::Closed && send_state == Side::Closed))) return {};
    ended = true;
    return std::move(on_ended);
  }
};

inline void run_end(const std::function<void()>& ended) {
  if (ended) ended();
}

}  // namespace zav::netstack::detail
