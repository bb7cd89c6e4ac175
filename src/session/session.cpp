#include "session/session.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <string>

#include "common/async.h"
#include "common/diagnostics.h"
#include "common/latch.h"
#include "common/task_strand.h"
#include "session/session_tasks.h"

namespace zav::session {

// A background task: its strand, a signal that aborts it, and a latch opened when it ends.
namespace detail {
struct SessionTask {
  explicit SessionTask(asio::any_io_executor strand) : strand(std::move(strand)) {}

  asio::any_io_executor strand;
  asio::cancellation_signal abort;
  Latch finished;
  std::optional<std::string> join_error;  // written before `finished` opens
};

// What the shutdown task tells the callers of close().
struct SessionShutdown {
  Latch done;
  std::optional<ClientError> goaway_error;  // written before `done` opens
};
}  // namespace detail


namespace {

std::chrono::steady_clock::duration steady(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// The three background tasks. Each owns what its body borrows and does the failure duties when
// the body ends with an error.
asio::awaitable<void> frame_writer_task(std::shared_ptr<SessionContext> context,
                                        std::shared_ptr<ByteStreamWriter> writer, FrameQueue control) {
  const auto outcome = co_await run_frame_writer(*context, *writer, std::move(control));
  if (!outcome) context->fail("ZAV client frame writer stopped", outcome.error());
  // The byte stream ends once what was queued before the end has been written.
  writer->close();
}

asio::awaitable<void> frame_reader_task(std::shared_ptr<SessionContext> context,
                                        std::shared_ptr<ByteStreamReader> reader, FrameQueue control) {
  const auto outcome = co_await run_frame_reader(*context, *reader, std::move(control));
  if (!outcome) context->fail("ZAV client frame reader stopped", outcome.error());
}

asio::awaitable<void> keepalive_task(std::shared_ptr<SessionContext> context, FrameQueue control) {
  const auto outcome = co_await run_keepalive(*context, std::move(control));
  if (!outcome) context->fail("ZAV client keepalive stopped", outcome.error());
}

asio::awaitable<void> datagram_reader_task(std::shared_ptr<SessionContext> context,
                                          std::shared_ptr<QuicNativePlane> plane) {
  const auto outcome = co_await run_datagram_reader(*context, *plane);
  if (!outcome) context->fail("ZAV QUIC DATAGRAM reader stopped", outcome.error());
}

asio::awaitable<void> join_tasks(std::vector<std::shared_ptr<detail::SessionTask>> tasks,
                                 std::chrono::nanoseconds timeout) {
  for (const auto& task : tasks) {
    const bool finished = co_await with_timeout(task->finished.wait(), steady(timeout));
    if (!finished) {
      asio::post(task->strand, [task]() { task->abort.emit(asio::cancellation_type::terminal); });
      diagnostic_event(DiagnosticLevel::Warn, "ZAV transport task exceeded shutdown timeout and was aborted");
      continue;
    }
    if (task->join_error) {
      diagnostic_event(DiagnosticLevel::Warn, "ZAV transport task join failed during shutdown",
                       {{"error", *task->join_error}});
    }
  }
}

// GOAWAY, cancel, join: the whole shutdown as one task, so that a caller who stops waiting (a
// deadline of its own) leaves nothing half done.
asio::awaitable<void> shut_down(std::shared_ptr<SessionContext> context,
                                std::vector<std::shared_ptr<detail::SessionTask>> tasks,
                                std::shared_ptr<detail::SessionShutdown> shutdown) {
  if (!context->stop.is_cancelled()) {
    auto goaway = build_frame(protocol::FrameType::Goaway, 0, 0);
    if (goaway) {
      auto queued = co_await enqueue_frame(context->frames, std::move(*goaway), context->settings.operation_timeout,
                                           context->stop);
      if (!queued) shutdown->goaway_error = std::move(queued.error());
    } else {
      shutdown->goaway_error = std::move(goaway.error());
    }
  }
  context->stats->record_end(Clock::now());
  context->stop.cancel();
  co_await join_tasks(std::move(tasks), context->settings.operation_timeout);
}

}  // namespace

ClientSession::ClientSession(std::shared_ptr<SessionContext> context, const SessionId& session_id)
    : context_(std::move(context)), session_id_(session_id), shutdown_(std::make_shared<detail::SessionShutdown>()) {}

ClientSession::~ClientSession() { context_->stop.cancel(); }

Result<std::shared_ptr<ClientSession>, ClientError> ClientSession::create(asio::any_io_executor executor,
                                                                          ByteStreamHalves stream,
                                                                          const TransportSettings& settings,
                                                                          SessionOptions options) {
  if (auto valid = settings.validate(); !valid) return unexpected(std::move(valid.error()));
  if (const auto& plane = options.quic_plane) {
    if (plane->capabilities() != options.negotiated.selected) {
      return unexpected(
          ClientError::invalid_handshake("QUIC-native capabilities do not match the authenticated transcript"));
    }
    if (plane->datagrams() && !plane->claim_datagram_receiver()) {
      return unexpected(ClientError::invalid_handshake("authenticated QUIC DATAGRAM data plane is inconsistent"));
    }
  }
  auto context = std::make_shared<SessionContext>(executor, settings, options.negotiated.selected,
                                                  std::move(options.parent_counters), std::move(options.path_closed));
  context->plane = std::move(options.quic_plane);
  std::shared_ptr<ClientSession> session(new ClientSession(std::move(context), options.negotiated.session_id));
  session->start(std::move(stream));
  return session;
}

void ClientSession::start(ByteStreamHalves stream) {
  FrameQueue control(CONTROL_QUEUE_CAPACITY, context_->outgoing);
  std::shared_ptr<ByteStreamWriter> writer = std::move(stream.writer);
  std::shared_ptr<ByteStreamReader> reader = std::move(stream.reader);
  auto stream_strand = [&] { return stream.strand ? stream.strand : make_task_strand(context_->executor); };

  std::lock_guard lock(tasks_mutex_);
  spawn_task(stream_strand(), frame_writer_task(context_, writer, control));
  spawn_task(stream_strand(), frame_reader_task(context_, reader, control));
  spawn_task(make_task_strand(context_->executor), keepalive_task(context_, control));
  if (context_->plane && context_->plane->datagrams()) {
    spawn_task(make_task_strand(context_->executor), datagram_reader_task(context_, context_->plane));
  }
}

void ClientSession::spawn_task(asio::any_io_executor strand, asio::awaitable<void> body) {
  auto task = std::make_shared<Task>(std::move(strand));
  asio::co_spawn(task->strand, std::move(body),
                 asio::bind_cancellation_slot(task->abort.slot(), [task](std::exception_ptr failure) {
                   if (failure) task->join_error = describe_exception(failure);
                   task->finished.open();
                 }));
  tasks_.push_back(std::move(task));
}

SessionSnapshot ClientSession::snapshot() const {
  const auto now = Clock::now();
  if (context_->stop.is_cancelled()) context_->stats->record_end(now);
  auto snapshot = context_->stats->snapshot(now);
  if (const auto& plane = context_->plane) {
    const auto& c = plane->counters();
    snapshot.quic_datagrams_received = c.datagrams_received.load();
    snapshot.quic_malformed_datagrams = c.malformed_datagrams.load();
    snapshot.quic_rejected_fragments = c.rejected_fragments.load();
    snapshot.quic_malformed_threshold_closes = c.malformed_threshold_closes.load();
    snapshot.quic_reassemblies_expired = c.reassemblies_expired.load();
    snapshot.quic_datagrams_delivered = c.datagrams_delivered.load();
    snapshot.quic_dropped_route_full = c.dropped_route_full.load();
    snapshot.quic_dropped_route_closed = c.dropped_route_closed.load();
    snapshot.quic_dropped_budget = c.dropped_budget.load();
    snapshot.quic_dropped_without_route = c.dropped_without_route.load();
  }
  return snapshot;
}

asio::awaitable<Result<void, ClientError>> ClientSession::close() {
  auto shutdown = shutdown_;
  const bool first = !closing_.exchange(true);
  if (first) {
    std::vector<std::shared_ptr<Task>> tasks;
    {
      std::lock_guard lock(tasks_mutex_);
      tasks.swap(tasks_);
    }
    // A strand of its own: the shutdown races waits against time limits.
    asio::co_spawn(make_task_strand(context_->executor), shut_down(context_, std::move(tasks), shutdown),
                   [shutdown](std::exception_ptr) { shutdown->done.open(); });
  }
  co_await shutdown->done.wait();
  // A caller that stopped waiting gets here before the end; its outcome is not looked at.
  if (first && shutdown->done.is_open() && shutdown->goaway_error) {
    co_return unexpected(*shutdown->goaway_error);
  }
  co_return Result<void, ClientError>{};
}

asio::awaitable<Result<ApplicationStream, ClientError>> ClientSession::open_stream(protocol::TargetAddress target) {
  return session::open_stream(context_, std::move(target));
}

asio::awaitable<Result<UdpAssociation, ClientError>> ClientSession::open_udp_association(protocol::TargetAddress target,
                                                                                        AsyncEvent readable) {
  return session::open_udp_association(context_, std::move(target), std::move(readable));
}

}  // namespace zav::session
