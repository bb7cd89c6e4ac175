#include "session/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/container/static_vector.hpp>
#include <array>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "common/async.h"
#include "common/diagnostics.h"
#include "common/latch.h"
#include "common/task_strand.h"
#include "session/native_stream_lane.h"
#include "session/operation_watchdog.h"
#include "session/session_context.h"
#include "session/stream_frame_sink.h"

namespace zav::session {

namespace {

using namespace asio::experimental::awaitable_operators;
using protocol::FrameType;
using Kind = StreamEvent::Kind;

constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();
constexpr const char* APP_WRITE_LABEL = "application stream write";
constexpr const char* APP_READ_LABEL = "application stream read";
// Blocks the uplink takes from the application pipe at once (a full pipe of 64 KiB), so a bulk
// upload costs one take and one writer wake-up per four frames. A block is one chunk.
constexpr std::size_t UPLINK_CHUNKS_PER_READ = 4;
static_assert(DuplexPipeEnd::BLOCK_LEN == STREAM_CHUNK_LEN);

zav::Clock::duration steady(std::chrono::nanoseconds d) { return std::chrono::duration_cast<zav::Clock::duration>(d); }

// What the worker tells the opener. The opener may go away before the answer; the worker then
// resets the stream.
struct OpenSlot {
  std::mutex mutex;
  std::optional<Result<void, ClientError>> result;
  bool opener_gone = false;
  Latch answered;

  // False when the opener has gone away.
  bool report(Result<void, ClientError> outcome) {
    {
      std::lock_guard lock(mutex);
      if (opener_gone) return false;
      result = std::move(outcome);
    }
    answered.open();
    return true;
  }
};

class StreamWorker {
 public:
  StreamWorker(std::shared_ptr<SessionContext> session, std::uint64_t id, std::vector<std::uint8_t> target,
               DuplexPipeEnd pipe, StreamEventQueue events, std::shared_ptr<OpenSlot> open, StopToken token,
               ActiveGuard active, std::unique_ptr<StreamFrameSink> sink)
      : sink_(std::move(sink)),
        texts_(sink_->texts()),
        session_(std::move(session)),
        id_(id),
        target_(std::move(target)),
        pipe_(std::move(pipe)),
        events_(std::move(events)),
        open_(std::move(open)),
        token_(std::move(token)),
        active_(std::move(active)) {}

  asio::awaitable<void> run() {
    auto outcome = co_await run_phases();
    // Only a stream that ended in order both ways ends in order for the application; any other end
    // is a reset, so that a cut-off download never looks complete.
    const bool in_order = outcome && state_.fin_sent && state_.peer_finished;
    sink_->end(state_, in_order);
    if (!outcome) {
      diagnostic_event(DiagnosticLevel::Debug, texts_.stopped,
                       {{"stream_id", std::to_string(id_)}, {"error", outcome.error().full_message()}});
    }
    if (in_order) {
      pipe_.close();
    } else {
      pipe_.abort();
    }
    active_.release();
  }

 private:
  std::chrono::nanoseconds op_timeout() const { return session_->settings.operation_timeout; }

  // As the sink's send(), for a frame with a copy of `payload`, which the caller keeps alive until
  // then (co_await the call).
  asio::awaitable<Result<void, ClientError>> send(FrameType type, std::uint64_t offset,
                                                  std::span<const std::uint8_t> payload) {
    auto frame = build_frame_with_copy(type, id_, offset, payload);
    if (!frame) co_return unexpected(std::move(frame.error()));
    co_return co_await sink_->send(std::move(*frame));
  }

  // As send(), for the two halves of the data phase, which the phase's race bounds.
  asio::awaitable<Result<void, ClientError>> enqueue_in_phase(OperationWatchdog& watchdog, FrameType type,
                                                              std::uint64_t offset, protocol::PayloadBuffer payload = {}) {
    auto frame = build_frame(type, id_, offset, std::move(payload));
    if (!frame) co_return unexpected(std::move(frame.error()));
    co_return co_await push_in_phase(watchdog, std::span(&*frame, 1), [](std::size_t) {});
  }

  // Frames of the data phase go in order, as many at once as fit, and a wait for space runs under
  // the half's watchdog. `on_pushed(n)` learns each time the first n frames are in.
  asio::awaitable<Result<void, ClientError>> push_in_phase(OperationWatchdog& watchdog, std::span<protocol::Frame> frames,
                                                           const StreamFrameSink::OnPushed& on_pushed) {
    if (session_->stop.is_cancelled()) co_return unexpected(ClientError::session_closed());
    co_return co_await sink_->push(watchdog, frames, on_pushed);
  }

  // Code 8 (Internal) is the only code the client sends.
  asio::awaitable<void> send_reset(bool before_opened) {
    state_.reset_sent = true;
    state_.reset_before_opened = before_opened;
    (void)co_await send(FrameType::StreamReset, 0, protocol::public_code_payload(protocol::PublicErrorCode::Internal));
  }

  asio::awaitable<Result<void, ClientError>> run_phases() {
    auto preface = build_frame_with_copy(FrameType::StreamOpen, id_, 0, target_);
    if (!preface) {
      open_->report(unexpected(sink_->opener_error(preface.error())));
      co_return unexpected(std::move(preface.error()));
    }
    if (auto sent = co_await sink_->open(std::move(*preface)); !sent) {
      open_->report(unexpected(sink_->opener_error(sent.error())));
      co_return sent;
    }
    auto opened = co_await opening_phase();
    if (!opened) co_return opened;
    co_return co_await data_phase();
  }

  // The wait for the peer's STREAM_OPENED. What ended a wait is read from the token and the clock,
  // not from the arm that returned first (a cancelled caller's arms all return).
  asio::awaitable<Result<void, ClientError>> opening_phase() {
    const zav::Clock& clock = sink_->clock();
    const auto deadline = clock.after(steady(sink_->answer_timeout()));
    for (;;) {
      const auto seen = events_.readable().generation();
      if (auto event = events_.try_pop()) co_return co_await on_opening_event(*event);
      if (events_.is_closed()) {
        auto error = sink_->events_closed_error();
        open_->report(unexpected(error));
        co_return unexpected(std::move(error));
      }
      if (token_.is_cancelled()) {
        co_await send_reset(true);
        open_->report(unexpected(ClientError::session_closed()));
        co_return unexpected(ClientError::session_closed());
      }
      if (clock.now() >= deadline) {
        co_await send_reset(true);
        auto error = ClientError::timeout(texts_.open_label);
        open_->report(unexpected(error));
        co_return unexpected(std::move(error));
      }
      (void)co_await (events_.readable().wait(seen) || token_.wait() || clock.sleep_until(deadline));
    }
  }

  asio::awaitable<Result<void, ClientError>> on_opening_event(const StreamEvent& event) {
    switch (event.kind) {
      case Kind::Opened:
        if (!open_->report({})) {
          co_await send_reset(false);
          co_return unexpected(ClientError::session_closed());
        }
        co_return Result<void, ClientError>{};
      case Kind::Reset: {
        auto error = ClientError::stream_reset(event.code);
        open_->report(unexpected(error));
        co_return unexpected(std::move(error));
      }
      default: {
        co_await send_reset(true);
        auto error = ClientError::invalid_handshake(texts_.unexpected_opening);
        open_->report(unexpected(error));
        co_return unexpected(std::move(error));
      }
    }
  }

  // The uplink and the event side run as two halves on the worker's strand, so neither can starve
  // the other and no operation that consumed an item is ever abandoned by a race. Cancellation
  // wins over both; each half's watchdog bounds its waits.
  asio::awaitable<Result<void, ClientError>> data_phase() {
    OperationWatchdog up_watch(steady(op_timeout()));
    OperationWatchdog down_watch(steady(op_timeout()));
    auto outcome =
        co_await (uplink(up_watch) || downlink(down_watch) || token_.wait() || up_watch.watch() || down_watch.watch());
    switch (outcome.index()) {
      case 0: co_return co_await reset_after_failure(std::move(std::get<0>(outcome)));
      case 1: co_return co_await reset_after_failure(std::move(std::get<1>(outcome)));
      case 2: co_await send_reset(false); co_return Result<void, ClientError>{};
      case 3: co_return co_await reset_after_failure(unexpected(ClientError::timeout(up_watch.expired_label())));
      default: co_return co_await reset_after_failure(unexpected(ClientError::timeout(down_watch.expired_label())));
    }
  }

  // A stream that fails here (the application aborted, went away or stalled; the peer broke a
  // rule) is reset, unless the peer reset it or the session is gone: the peer may still be
  // sending, and its late frames are then absorbed instead of failing the session.
  asio::awaitable<Result<void, ClientError>> reset_after_failure(Result<void, ClientError> outcome) {
    if (outcome) co_return outcome;
    const auto kind = outcome.error().kind();
    if (kind != ClientErrorKind::StreamReset && kind != ClientErrorKind::SessionClosed &&
        kind != ClientErrorKind::QueueClosed) {
      co_await send_reset(false);
    }
    co_return outcome;
  }

  asio::awaitable<Result<void, ClientError>> uplink(OperationWatchdog& watchdog) {
    for (;;) {
      // The application's bytes leave in the pipe's own blocks, which become the frames' payloads.
      std::array<protocol::PayloadBuffer, UPLINK_CHUNKS_PER_READ> chunks;
      auto [ec, n] = co_await pipe_.async_take(chunks, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        if (auto queued = co_await enqueue_in_phase(watchdog, FrameType::StreamFin, state_.sent); !queued) co_return queued;
        state_.fin_sent = true;
        if (state_.peer_finished) co_return Result<void, ClientError>{};
        co_await wait_until_cancelled();  // nothing left to upload: park until the other half ends
        co_return Result<void, ClientError>{};
      }
      if (ec) co_return unexpected(ClientError::stream_io(APP_READ_LABEL, ErrorSource::from_error_code(ec)));
      if (state_.sent > MAX_U64 - n) co_return unexpected(ClientError::limit_exceeded("stream offset overflow"));
      if (auto queued = co_await enqueue_chunks(watchdog, chunks); !queued) co_return queued;
    }
  }

  // The chunks go in as STREAM_DATA frames in order, as many at once as the frame queue has room
  // for, so that a stream's frames travel together and its worker wakes once for them.
  asio::awaitable<Result<void, ClientError>> enqueue_chunks(OperationWatchdog& watchdog,
                                                            std::span<protocol::PayloadBuffer> chunks) {
    boost::container::static_vector<protocol::Frame, UPLINK_CHUNKS_PER_READ> frames;
    // Where each frame's bytes end; a pushed frame has left its place.
    std::array<std::uint64_t, UPLINK_CHUNKS_PER_READ> ends{};
    std::uint64_t offset = state_.sent;
    for (auto& chunk : chunks) {
      if (chunk.empty()) break;
      const std::size_t piece = chunk.size();
      auto frame = build_frame(FrameType::StreamData, id_, offset, std::move(chunk));
      if (!frame) co_return unexpected(std::move(frame.error()));
      offset += piece;
      ends[frames.size()] = offset;
      frames.push_back(std::move(*frame));
    }
    // `sent` moves with every frame that went in: the peer may acknowledge it while the rest wait.
    auto advance_sent = [this, &ends](std::size_t pushed) { state_.sent = ends[pushed - 1]; };
    co_return co_await push_in_phase(watchdog, std::span(frames.data(), frames.size()), advance_sent);
  }

  asio::awaitable<Result<void, ClientError>> downlink(OperationWatchdog& watchdog) {
    for (;;) {
      const auto seen = events_.readable().generation();
      auto event = events_.try_pop();
      if (!event) {
        if (events_.is_closed()) co_return unexpected(sink_->events_closed_error());
        co_await events_.readable().wait(seen);
        continue;
      }
      // The event counts before anything can suspend: when the other half ends first, this one
      // is cancelled at its next co_await (rule 4 of common/async.h), and a chunk taken but not
      // counted would leave the retired stream's record behind the peer's offsets.
      auto handled = apply_event(*event);
      if (!handled) co_return handled;
      if (event->kind == Kind::Data) {
        auto delivered = co_await deliver_peer_data(*event, watchdog);
        if (!delivered) co_return delivered;
      }
      if (state_.fin_sent && state_.peer_finished) co_return handled;
    }
  }

  // The event's effect on the stream's state, without a wait: an ACK comes for every uploaded
  // chunk, and a chunk of data counts as received even when the application cannot take it, so
  // that the peer's next data, absorbed after the stream ends, continues at the right offset.
  Result<void, ClientError> apply_event(const StreamEvent& event) {
    switch (event.kind) {
      case Kind::Opened: return unexpected(ClientError::invalid_handshake(texts_.duplicate_opened));
      case Kind::Reset: return unexpected(ClientError::stream_reset(event.code));
      case Kind::Ack:
        if (event.offset < state_.acked || event.offset > state_.sent) {
          return unexpected(ClientError::invalid_handshake(texts_.ack_offset));
        }
        state_.acked = event.offset;
        return {};
      case Kind::Fin:
        if (event.offset != state_.received) {
          return unexpected(ClientError::invalid_handshake(texts_.fin_offset));
        }
        pipe_.shutdown_write();
        state_.peer_finished = true;
        return {};
      case Kind::Data: {
        const std::uint64_t length = event.bytes.size();
        if (event.offset != state_.received || length > STREAM_CHUNK_LEN) {
          return unexpected(ClientError::invalid_handshake(texts_.data_offset));
        }
        if (state_.received > MAX_U64 - length) return unexpected(ClientError::limit_exceeded("stream offset overflow"));
        state_.received += length;
        return {};
      }
    }
    return {};
  }

  // A chunk already counted by apply_event() goes to the application and is acknowledged.
  asio::awaitable<Result<void, ClientError>> deliver_peer_data(StreamEvent& event, OperationWatchdog& watchdog) {
    const std::uint64_t length = event.bytes.size();
    watchdog.begin(APP_WRITE_LABEL);
    auto [written, n] = co_await pipe_.async_give(event.bytes, asio::as_tuple(asio::use_awaitable));
    watchdog.end();
    if (written) co_return unexpected(ClientError::stream_io(APP_WRITE_LABEL, ErrorSource::from_error_code(written)));
    sink_->delivered(length);
    co_return co_await enqueue_in_phase(watchdog, FrameType::StreamAck, state_.received);
  }

  std::unique_ptr<StreamFrameSink> sink_;
  const StreamTexts& texts_;
  std::shared_ptr<SessionContext> session_;
  std::uint64_t id_;
  std::vector<std::uint8_t> target_;
  DuplexPipeEnd pipe_;
  StreamEventQueue events_;
  std::shared_ptr<OpenSlot> open_;
  StopToken token_;
  ActiveGuard active_;
  StreamState state_;
};

// Marks the opener as gone when open_stream() is abandoned before the worker answered.
struct OpenerPresence {
  std::shared_ptr<OpenSlot> slot;
  ~OpenerPresence() {
    std::lock_guard lock(slot->mutex);
    slot->opener_gone = true;
  }
};

}  // namespace

asio::awaitable<Result<ApplicationStream, ClientError>> open_stream(std::shared_ptr<SessionContext> session,
                                                                   protocol::TargetAddress target) {
  if (session->stop.is_cancelled()) co_return unexpected(ClientError::session_closed());
  auto encoded = target.encode();
  if (!encoded) co_return unexpected(ClientError::target(std::move(encoded.error())));
  const auto id = allocate_object_id(session->next_stream_id);
  if (!id) co_return unexpected(ClientError::limit_exceeded("stream ID space exhausted"));

  StreamEventQueue events(session->settings.stream_event_capacity);
  StopToken worker_stop = session->stop.child();
  std::unique_ptr<StreamFrameSink> sink;
  if (session->plane && session->plane->native_streams()) {
    auto lane = co_await open_native_lane(session, *id, events, worker_stop);
    if (!lane) co_return unexpected(std::move(lane.error()));
    sink = std::move(*lane);
  } else if (auto inserted = session->streams.insert_live(*id, events); !inserted) {
    co_return unexpected(std::move(inserted.error()));
  } else {
    sink = make_framed_sink(session, *id, events);
  }
  auto [app_end, worker_end] = make_duplex_pipe(session->executor, session->settings.stream_buffer_size);
  session->stats->add(&SessionCounters::streams_opened);
  if (target.port() == 53) session->stats->add(&SessionCounters::dns_messages);
  ActiveGuard active(session->stats, &SessionCounters::streams_active);

  auto slot = std::make_shared<OpenSlot>();
  OpenerPresence presence{slot};
  auto worker = std::make_shared<StreamWorker>(session, *id, std::move(*encoded), std::move(worker_end), events, slot,
                                               std::move(worker_stop), std::move(active), std::move(sink));
  spawn_session_task(make_task_strand(session->executor), [worker]() { return worker->run(); });

  co_await slot->answered.wait();
  std::optional<Result<void, ClientError>> result;
  {
    std::lock_guard lock(slot->mutex);
    result = std::move(slot->result);
  }
  if (!result) co_return unexpected(ClientError::session_closed());
  if (!*result) co_return unexpected(std::move(result->error()));
  co_return ApplicationStream(*id, std::move(app_end));
}

}  // namespace zav::session
