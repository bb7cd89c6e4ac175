#include "session/session.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <string>

#include "common/async.h"
#include "common/diagnostics.h"
#include "session/session_tasks.h"
#include "session/task_strand.h"

namespace zav::session {

// A background task: its strand, a signal that aborts it, and a token cancelled when it ends.
namespace detail {
struct SessionTask {
  explicit SessionTask(const asio::any_io_executor& executor) : strand(make_task_strand(executor)) {}

  asio::any_io_executor strand;
  asio::cancellation_signal abort;
  StopToken finished;
  std::optional<std::string> join_error;  // written before `finished` is cancelled
};
}  // namespace detail

namespace {

using TaskBody = std::function<asio::awaitable<Result<void, ClientError>>()>;

std::chrono::steady_clock::duration steady(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

asio::awaitable<void> join_tasks(std::vector<std::shared_ptr<detail::SessionTask>> tasks, std::chrono::nanoseconds timeout);

}  // namespace

ClientSession::ClientSession(std::shared_ptr<SessionContext> context, const SessionId& session_id)
    : context_(std::move(context)), session_id_(session_id) {}

ClientSession::~ClientSession() { context_->stop.cancel(); }

Result<std::shared_ptr<ClientSession>, ClientError> ClientSession::create(asio::any_io_executor executor,
                                                                          ByteStreamHalves stream,
                                                                          const TransportSettings& settings,
                                                                          SessionOptions options) {
  if (auto valid = settings.validate(); !valid) return unexpected(std::move(valid.error()));
  if (options.quic_plane) {
    return unexpected(ClientError::invalid_configuration("QUIC-native data plane is not supported on this session"));
  }
  auto context = std::make_shared<SessionContext>(executor, settings, options.negotiated.selected,
                                                  std::move(options.parent_counters), std::move(options.path_closed));
  std::shared_ptr<ClientSession> session(new ClientSession(std::move(context), options.negotiated.session_id));
  session->start(std::move(stream));
  return session;
}

void ClientSession::start(ByteStreamHalves stream) {
  FrameQueue control(CONTROL_QUEUE_CAPACITY, context_->outgoing);
  std::shared_ptr<ByteStreamWriter> writer = std::move(stream.writer);
  std::shared_ptr<ByteStreamReader> reader = std::move(stream.reader);
  auto context = context_;

  const auto spawn = [&](const char* failure_message, TaskBody body, std::function<void()> at_end) {
    auto task = std::make_shared<detail::SessionTask>(context->executor);
    asio::co_spawn(
        task->strand,
        [context, failure_message, body = std::move(body), at_end = std::move(at_end)]() -> asio::awaitable<void> {
          auto outcome = co_await body();
          if (!outcome) context->fail(failure_message, outcome.error());
          if (at_end) at_end();
        },
        asio::bind_cancellation_slot(task->abort.slot(), [task](std::exception_ptr failure) {
          if (failure) task->join_error = describe_exception(failure);
          task->finished.cancel();
        }));
    tasks_.push_back(std::move(task));
  };

  std::lock_guard lock(tasks_mutex_);
  // The writer ends the byte stream once it has written what was queued before the end.
  spawn("ZAV client frame writer stopped", [context, writer, control]() { return run_frame_writer(*context, *writer, control); },
        [writer]() { writer->close(); });
  spawn("ZAV client frame reader stopped", [context, reader, control]() { return run_frame_reader(*context, *reader, control); },
        {});
  spawn("ZAV client keepalive stopped", [context, control]() { return run_keepalive(*context, control); }, {});
}

SessionSnapshot ClientSession::snapshot() const {
  if (context_->stop.is_cancelled()) context_->stats->record_end();
  return context_->stats->snapshot();
}

asio::awaitable<Result<void, ClientError>> ClientSession::close() {
  auto done = shutdown_done_;
  if (closing_.exchange(true)) {
    co_await done.wait();
    co_return Result<void, ClientError>{};
  }
  auto context = context_;
  Result<void, ClientError> result;
  if (!context->stop.is_cancelled()) {
    // No co_await inside a conditional expression: g++ 12 mishandles the temporaries there.
    auto goaway = build_frame(protocol::FrameType::Goaway, 0, 0);
    if (goaway) {
      result = co_await enqueue_frame(context->frames, std::move(*goaway), context->settings.operation_timeout,
                                      context->stop);
    } else {
      result = unexpected(std::move(goaway.error()));
    }
  }
  context->stats->record_end();
  context->stop.cancel();
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  // The shutdown runs as its own task so that it completes even if this caller gives up waiting.
  asio::co_spawn(context->executor, join_tasks(std::move(tasks), context->settings.operation_timeout),
                 [done](std::exception_ptr) { done.cancel(); });
  co_await done.wait();
  co_return result;
}

asio::awaitable<Result<ApplicationStream, ClientError>> ClientSession::open_stream(protocol::TargetAddress target) {
  return session::open_stream(context_, std::move(target));
}

asio::awaitable<Result<UdpAssociation, ClientError>> ClientSession::open_udp_association(protocol::TargetAddress target) {
  return session::open_udp_association(context_, std::move(target));
}

namespace {

asio::awaitable<void> join_tasks(std::vector<std::shared_ptr<detail::SessionTask>> tasks,
                                 std::chrono::nanoseconds timeout) {
  for (const auto& task : tasks) {
    if (!co_await with_timeout(task->finished.wait(), steady(timeout))) {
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

}  // namespace

}  // namespace zav::session
