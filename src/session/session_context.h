#pragma once
// The state that a session shares with its background tasks, stream workers and associations.
// Internal to the session: users hold a ClientSession.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <functional>
#include <memory>
#include <string_view>

#include "common/stop_token.h"
#include "session/auth.h"
#include "session/control_fence.h"
#include "session/frame_queue.h"
#include "session/quic_native_plane.h"
#include "session/session_stats.h"
#include "session/stream_table.h"
#include "session/transport_settings.h"
#include "session/udp_association_table.h"

namespace zav::session {

// Called once by each background task that ends with an error, so the owner learns that the
// path is gone.
using PathClosedNotifier = std::function<void()>;

struct SessionContext {
  SessionContext(asio::any_io_executor executor, const TransportSettings& settings, Capabilities selected,
                 std::shared_ptr<SessionCounters> parent_counters, PathClosedNotifier notifier)
      : executor(std::move(executor)),
        settings(settings),
        selected(selected),
        frames(settings.frame_queue_capacity, outgoing, FRAME_QUEUE_PAYLOAD_BUDGET),
        stats(std::make_shared<SessionStats>(std::move(parent_counters), settings.operation_timeout, Clock::now())),
        notifier(std::move(notifier)) {}

  bool tcp_continuity() const { return (selected & CAP_TCP_CONTINUITY_V1) != 0; }
  // UDP_OPEN and UDP_CLOSE carry epoch 1 only with session groups.
  std::uint64_t udp_wire_epoch() const { return (selected & CAP_SESSION_GROUP_V1) != 0 ? 1 : 0; }

  // A task (or fence) failure: warning event `what` with the error, end recorded, owner told,
  // session cancelled.
  void fail(std::string_view what, const ClientError& error);
  // The end of the whole path without an event of its own: end recorded, owner told, session
  // cancelled.
  void end_path();

  asio::any_io_executor executor;
  const TransportSettings settings;
  const Capabilities selected;
  StopToken stop;
  // The readable event of the frame queue and of the writer's control queue.
  AsyncEvent outgoing;
  FrameQueue frames;
  std::shared_ptr<SessionStats> stats;
  StreamTable streams;
  std::atomic<std::uint64_t> next_stream_id{1};
  UdpAssociationTable associations;
  std::atomic<std::uint64_t> next_association_id{1};
  ControlFenceRegistry fences;
  // Set on QUIC with a negotiated native data plane, before any task starts.
  std::shared_ptr<QuicNativePlane> plane;
  PathClosedNotifier notifier;
};

// Starts a task that the session's stop token ends; a task that throws (it should not) is reported
// as a warning event.
std::string describe_exception(const std::exception_ptr& failure);
void spawn_session_task(asio::any_io_executor executor, std::function<asio::awaitable<void>()> body);

// Takes the next odd ID (1, 3, 5, ...) from `counter`; nullopt once the space is used up.
std::optional<std::uint64_t> allocate_object_id(std::atomic<std::uint64_t>& counter);

}  // namespace zav::session
