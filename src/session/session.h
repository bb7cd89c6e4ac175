#pragma once
// ClientSession: one authenticated byte stream turned into a multiplexed session. It owns three
// background tasks (frame writer, frame reader, keepalive) and the state that logical streams and
// UDP associations share. Shared by reference counting between the supervisor, the flow workers
// and the probe; dropping the last reference cancels the session (close() is the orderly way).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/result.h"
#include "common/stop_token.h"
#include "protocol/target_address.h"
#include "session/auth.h"
#include "session/byte_stream.h"
#include "session/client_error.h"
#include "session/session_context.h"
#include "session/session_stats.h"
#include "session/stream.h"
#include "session/transport_settings.h"
#include "session/udp_association.h"

namespace zav::session {

namespace detail {
struct SessionTask;
struct SessionShutdown;
}

// The QUIC-native data plane (native streams and DATAGRAM routes) a QUIC transport may attach.
class QuicNativePlane;

// What the handshake settled, and what the creator attaches.
struct SessionOptions {
  HandshakeOutcome negotiated;
  // Set only on QUIC with a negotiated native data plane; framed sessions have none.
  std::shared_ptr<QuicNativePlane> quic_plane;
  PathClosedNotifier path_closed;
  // Counters shared across sessions; every traffic, stream and association update reaches them.
  std::shared_ptr<SessionCounters> parent_counters;
};

class ClientSession {
 public:
  // Validates the settings (InvalidConfiguration with the validation text) and starts the tasks,
  // each on a strand of its own made from `executor` (the runtime's executor, so that they run in
  // parallel), except that the frame reader and writer share the halves' strand when the halves
  // name one. The halves are the authenticated byte stream after the handshake.
  static Result<std::shared_ptr<ClientSession>, ClientError> create(asio::any_io_executor executor,
                                                                    ByteStreamHalves stream,
                                                                    const TransportSettings& settings,
                                                                    SessionOptions options);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Orderly, idempotent shutdown: GOAWAY (unless already cancelled), cancel, then join each task
  // for at most the operation time-out. The first call starts the shutdown as a task of its own,
  // which finishes even when its caller stops waiting; every call, the first included, waits for
  // that task. The first caller gets the error of queueing GOAWAY, later callers success.
  asio::awaitable<Result<void, ClientError>> close();
  bool is_closed() const { return context_->stop.is_cancelled(); }
  SessionSnapshot snapshot() const;

  asio::awaitable<Result<ApplicationStream, ClientError>> open_stream(protocol::TargetAddress target);
  // `readable` as in session::open_udp_association.
  asio::awaitable<Result<UdpAssociation, ClientError>> open_udp_association(protocol::TargetAddress target,
                                                                            AsyncEvent readable = AsyncEvent());

  Capabilities selected_capabilities() const { return context_->selected; }
  const SessionId& session_id() const { return session_id_; }
  // The state shared with streams, associations and tasks (for tests and the transports).
  const std::shared_ptr<SessionContext>& context() const { return context_; }

 private:
  using Task = detail::SessionTask;
  ClientSession(std::shared_ptr<SessionContext> context, const SessionId& session_id);
  void start(ByteStreamHalves stream);
  void spawn_task(asio::any_io_executor strand, asio::awaitable<void> body);

  std::shared_ptr<SessionContext> context_;
  SessionId session_id_;
  std::atomic<bool> closing_{false};
  std::shared_ptr<detail::SessionShutdown> shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::shared_ptr<Task>> tasks_;
};

}  // namespace zav::session
