#include "session/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/static_vector.hpp>
#include <algorithm>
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
#include "protocol/frame_io_async.h"
#include "session/operation_watchdog.h"
#include "session/session_context.h"

namespace zav::session {

namespace {

using namespace asio::experimental::awaitable_operators;
using protocol::FrameType;
using Kind = StreamEvent::Kind;

constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();
constexpr const char* QUEUE_LABEL = "bounded frame queue";
constexpr const char* APP_WRITE_LABEL = "application stream write";
constexpr const char* APP_READ_LABEL = "application stream read";
// Blocks the uplink takes from the application pipe at once (a full pipe of 64 KiB), so a bulk
// upload costs one take and one writer wake-up per four frames. A block is one chunk.
constexpr std::size_t UPLINK_CHUNKS_PER_READ = 4;
static_assert(DuplexPipeEnd::BLOCK_LEN == STREAM_CHUNK_LEN);

std::chrono::steady_clock::duration steady(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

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

// The texts of the two paths, which differ only in naming the QUIC-native one.
struct StreamTexts {
  const char* open_label;
  const char* unexpected_opening;
  const char* duplicate_opened;
  const char* ack_offset;
  const char* fin_offset;
  const char* data_offset;
  const char* stopped;
};
constexpr StreamTexts FRAMED_TEXTS{"STREAM_OPEN",
                                   "unexpected frame while opening stream",
                                   "duplicate STREAM_OPENED",
                                   "invalid STREAM_ACK offset",
                                   "invalid STREAM_FIN offset",
                                   "invalid STREAM_DATA offset or size",
                                   "bounded ZAV stream worker stopped"};
constexpr StreamTexts NATIVE_TEXTS{"QUIC-native STREAM_OPEN",
                                   "unexpected frame while opening QUIC-native stream",
                                   "duplicate QUIC-native STREAM_OPENED",
                                   "invalid QUIC-native STREAM_ACK offset",
                                   "invalid QUIC-native STREAM_FIN offset",
                                   "invalid QUIC-native STREAM_DATA offset or size",
                                   "isolated QUIC-native stream worker stopped"};
constexpr const char* NATIVE_WRITE_LABEL = "logical stream frame write";
constexpr const char* NATIVE_OPEN_LABEL = "client stream open";

// A native stream's own QUIC stream. Its reader task turns the peer's frames into the worker's
// events and, when it ends the stream for a broken rule, leaves the error here before closing the
// event queue.
struct NativeLane {
  std::shared_ptr<QuicNativePlane> plane;
  // The stream's permit: the worker gives it back at its end, and should that be skipped, the
  // last of the worker and the reader to let the lane go does.
  PermitLease permit;
  std::int64_t quic_id = -1;
  // The preface's write shares the open's time limit.
  std::chrono::steady_clock::time_point open_deadline;
  std::mutex mutex;
  std::optional<ClientError> reader_error;
  StopToken reader_stop;
  // The worker's side, on its strand only. Both halves write, one frame at a time; after a failed
  // write the stream may hold part of a frame, so nothing more is written on it.
  bool writing = false;
  AsyncEvent write_done;
  std::optional<ClientError> write_error;

  std::optional<ClientError> error() {
    std::lock_guard lock(mutex);
    return reader_error;
  }
};

struct StreamState {
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  std::uint64_t received = 0;
  bool fin_sent = false;
  bool peer_finished = false;
  bool reset_sent = false;
  bool reset_before_opened = false;
};

class StreamWorker {
 public:
  StreamWorker(std::shared_ptr<SessionContext> session, std::uint64_t id, std::vector<std::uint8_t> target,
               DuplexPipeEnd pipe, StreamEventQueue events, std::shared_ptr<OpenSlot> open, StopToken token,
               ActiveGuard active, std::shared_ptr<NativeLane> native = nullptr)
      : native_(std::move(native)),
        texts_(native_ ? NATIVE_TEXTS : FRAMED_TEXTS),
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
    // A native stream's QUIC stream belongs to it alone: there are no late frames to absorb.
    if (!native_) {
      session_->streams.retire(id_,
                               LateStreamRecord{state_.sent, state_.acked, state_.received, 0, 0,
                                                state_.reset_before_opened, state_.reset_sent},
                               events_);
    }
    if (!outcome) {
      diagnostic_event(DiagnosticLevel::Debug, texts_.stopped,
                       {{"stream_id", std::to_string(id_)}, {"error", outcome.error().full_message()}});
    }
    // Only a stream that ended in order both ways ends in order for the application; any other end
    // is a reset, so that a cut-off download never looks complete.
    const bool in_order = outcome && state_.fin_sent && state_.peer_finished;
    if (in_order) {
      pipe_.close();
    } else {
      pipe_.abort();
    }
    if (native_) {
      auto& connection = native_->plane->connection();
      if (in_order) {
        connection.finish_stream(native_->quic_id);
      } else {
        connection.reset_stream(native_->quic_id, static_cast<std::uint64_t>(protocol::PublicErrorCode::Internal));
      }
      native_->reader_stop.cancel();
      native_->permit.release();
    }
    active_.release();
  }

 private:
  std::chrono::nanoseconds op_timeout() const { return session_->settings.operation_timeout; }

  // The frame gets a copy of `payload`, which the caller keeps alive until then (co_await the call).
  asio::awaitable<Result<void, ClientError>> enqueue(FrameType type, std::uint64_t offset,
                                                     std::span<const std::uint8_t> payload) {
    auto frame = build_frame_with_copy(type, id_, offset, payload);
    if (!frame) co_return unexpected(std::move(frame.error()));
    if (native_) co_return co_await write_native(std::span(&*frame, 1));
    co_return co_await enqueue_frame(session_->frames, std::move(*frame), op_timeout(), session_->stop);
  }

  // A native stream's frames go straight onto its QUIC stream, each write bounded on its own. The
  // frames the uplink took at once (up to four) go in one write: one trip to the connection.
  asio::awaitable<Result<void, ClientError>> write_native(std::span<const protocol::Frame> frames) {
    const auto limit = steady(native_->plane->config().native_frame_write_timeout);
    co_return co_await write_native(frames, std::chrono::steady_clock::now() + limit, NATIVE_WRITE_LABEL);
  }

  // The wait for the other half's write and the write itself end by `deadline`, else a time-out
  // with `label`.
  asio::awaitable<Result<void, ClientError>> write_native(std::span<const protocol::Frame> frames,
                                                          std::chrono::steady_clock::time_point deadline,
                                                          const char* label) {
    auto& lane = *native_;
    for (;;) {
      const auto seen = lane.write_done.generation();
      if (lane.write_error) co_return unexpected(*lane.write_error);
      if (!lane.writing) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return unexpected(ClientError::timeout(label));
      (void)co_await with_timeout(lane.write_done.wait(seen), deadline - now);
    }
    std::vector<std::uint8_t> bytes;
    for (const auto& frame : frames) {
      const auto header = protocol::encode_frame_header(frame);
      bytes.insert(bytes.end(), header.begin(), header.end());
      bytes.insert(bytes.end(), frame.payload().data(), frame.payload().data() + frame.payload().size());
    }
    lane.writing = true;
    struct WriteTurn {
      NativeLane& lane;
      ~WriteTurn() {
        lane.writing = false;
        lane.write_done.notify();
      }
    } turn{lane};
    // Not cancelled by a race of the worker's: the write ends by its deadline or the worker's stop.
    auto written = co_await lane.plane->connection().write(lane.quic_id, std::move(bytes), deadline, token_);
    if (written.error) {
      if (written.error == asio::error::timed_out) {
        lane.write_error = ClientError::timeout(label);
      } else if (token_.is_cancelled()) {
        lane.write_error = ClientError::session_closed();
      } else {
        lane.write_error = ClientError::quic_connection(ErrorSource::from_error_code(written.error));
      }
      co_return unexpected(*lane.write_error);
    }
    for (const auto& frame : frames) {
      if (frame.type() != FrameType::StreamData) continue;
      session_->stats->add(&SessionCounters::payload_bytes_sent, frame.payload().size());
      session_->stats->add(&SessionCounters::frames_sent);
    }
    co_return Result<void, ClientError>{};
  }

  // The reader's error when it ended the stream, else the session's end.
  ClientError events_closed_error() const {
    if (native_) {
      if (auto error = native_->error()) return *error;
    }
    return ClientError::session_closed();
  }

  // As enqueue(), for the two halves of the data phase, which the phase's race bounds.
  asio::awaitable<Result<void, ClientError>> enqueue_in_phase(OperationWatchdog& watchdog, FrameType type,
                                                              std::uint64_t offset, protocol::PayloadBuffer payload = {}) {
    auto frame = build_frame(type, id_, offset, std::move(payload));
    if (!frame) co_return unexpected(std::move(frame.error()));
    co_return co_await push_in_phase(watchdog, std::span(&*frame, 1), [](std::size_t) {});
  }

  // Frames of the data phase go in order, as many at once as fit, and a wait for space runs under
  // the half's watchdog. `on_pushed(n)` learns each time the first n frames are in.
  template <typename OnPushed>
  asio::awaitable<Result<void, ClientError>> push_in_phase(OperationWatchdog& watchdog, std::span<protocol::Frame> frames,
                                                           OnPushed on_pushed) {
    if (session_->stop.is_cancelled()) co_return unexpected(ClientError::session_closed());
    if (native_) {
      // The frames count as in once their write begins: the peer may acknowledge them before the
      // write's completion reaches this strand.
      if (frames.empty()) co_return Result<void, ClientError>{};
      on_pushed(frames.size());
      co_return co_await write_native(frames);
    }
    const auto first = session_->frames.try_push_some(frames);
    if (first.pushed > 0) on_pushed(first.pushed);
    auto status = first.status;
    if (status == PushStatus::Full) {
      watchdog.begin(QUEUE_LABEL);
      auto on_rest_pushed = [&](std::size_t pushed) { on_pushed(first.pushed + pushed); };
      status = co_await push_all_when_space(session_->frames, frames.subspan(first.pushed), on_rest_pushed);
      watchdog.end();
    }
    if (status == PushStatus::Closed) co_return unexpected(ClientError::queue_closed());
    co_return Result<void, ClientError>{};
  }

  // Code 8 (Internal) is the only code the client sends.
  asio::awaitable<void> send_reset(bool before_opened) {
    state_.reset_sent = true;
    state_.reset_before_opened = before_opened;
    (void)co_await enqueue(FrameType::StreamReset, 0, protocol::public_code_payload(protocol::PublicErrorCode::Internal));
  }

  asio::awaitable<Result<void, ClientError>> run_phases() {
    if (native_) {
      // The preface: its write is the last step of the open and shares its time limit.
      auto preface = build_frame_with_copy(FrameType::StreamOpen, id_, 0, target_);
      if (!preface) co_return unexpected(std::move(preface.error()));
      if (auto written = co_await write_native(std::span(&*preface, 1), native_->open_deadline, NATIVE_OPEN_LABEL);
          !written) {
        open_->report(written);
        co_return written;
      }
    } else if (auto queued = co_await enqueue(FrameType::StreamOpen, 0, target_); !queued) {
      open_->report(unexpected(ClientError::session_closed()));
      co_return unexpected(std::move(queued.error()));
    }
    auto opened = co_await opening_phase();
    if (!opened) co_return opened;
    co_return co_await data_phase();
  }

  // The wait for the peer's STREAM_OPENED; a native stream's is bounded by the plane's answer
  // time-out as well.
  std::chrono::nanoseconds answer_timeout() const {
    const auto framed = session_->settings.stream_open_timeout;
    if (!native_) return framed;
    return std::min(framed, native_->plane->config().native_stream_answer_timeout);
  }

  asio::awaitable<Result<void, ClientError>> opening_phase() {
    asio::steady_timer deadline(co_await asio::this_coro::executor, steady(answer_timeout()));
    for (;;) {
      const auto seen = events_.readable().generation();
      if (auto event = events_.try_pop()) co_return co_await on_opening_event(*event);
      if (events_.is_closed()) {
        auto error = events_closed_error();
        open_->report(unexpected(error));
        co_return unexpected(std::move(error));
      }
      boost::system::error_code ignored;
      auto woken = co_await (events_.readable().wait(seen) || token_.wait() ||
                             deadline.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
      if (woken.index() == 1) {
        co_await send_reset(true);
        open_->report(unexpected(ClientError::session_closed()));
        co_return unexpected(ClientError::session_closed());
      }
      if (woken.index() == 2) {
        co_await send_reset(true);
        auto error = ClientError::timeout(texts_.open_label);
        open_->report(unexpected(error));
        co_return unexpected(std::move(error));
      }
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
        if (events_.is_closed()) co_return unexpected(events_closed_error());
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
    if (native_) session_->stats->add(&SessionCounters::payload_bytes_received, length);
    co_return co_await enqueue_in_phase(watchdog, FrameType::StreamAck, state_.received);
  }

  std::shared_ptr<NativeLane> native_;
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

// The receiving side of a native stream's QUIC stream, as an Asio read stream for the frame codec.
class NativeReceiveStream {
 public:
  using executor_type = asio::any_io_executor;
  NativeReceiveStream(asio::any_io_executor executor, std::shared_ptr<NativeLane> lane)
      : executor_(std::move(executor)), lane_(std::move(lane)) {}
  executor_type get_executor() const { return executor_; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    const asio::mutable_buffer first = detail::first_buffer(buffers);
    auto out = std::span<std::uint8_t>(static_cast<std::uint8_t*>(first.data()), first.size());
    return asio::co_spawn(executor_, lane_->plane->connection().read_some(lane_->quic_id, out),
                          detail::as_io_completion())(std::forward<Token>(token));
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<NativeLane> lane_;
};

// A frame of the peer on a plain native stream, checked against the preface, as the worker's
// events: STREAM_DATA of up to 32768 bytes is taken whole, in the worker's chunks as on the framed
// path (the frame's own buffer becomes the first).
Result<FrameEvents, ClientError> native_events(protocol::Frame frame, std::uint64_t object_id) {
  if (frame.object_id() != object_id) return unexpected(ClientError::invalid_handshake("logical stream object ID changed"));
  switch (frame.type()) {
    case FrameType::StreamOpened: return FrameEvents{StreamEvent::opened()};
    case FrameType::StreamData:
      if (frame.payload().size() > MAX_PEER_STREAM_DATA_LEN) {
        return unexpected(ClientError::invalid_handshake(NATIVE_TEXTS.data_offset));
      }
      return split_stream_data(frame.offset(), std::move(frame).take_payload());
    case FrameType::StreamAck:
      if (!frame.payload().empty()) {
        return unexpected(ClientError::invalid_handshake("QUIC-native STREAM_ACK payload must be empty"));
      }
      return FrameEvents{StreamEvent::ack(frame.offset())};
    case FrameType::StreamFin:
      if (!frame.payload().empty()) {
        return unexpected(ClientError::invalid_handshake("QUIC-native STREAM_FIN payload must be empty"));
      }
      return FrameEvents{StreamEvent::fin(frame.offset())};
    case FrameType::StreamReset: {
      auto code = protocol::parse_public_code(frame.payload());
      if (!code) return unexpected(ClientError::invalid_handshake("STREAM_RESET public code is invalid"));
      return FrameEvents{StreamEvent::reset(*code)};
    }
    default: return unexpected(ClientError::invalid_handshake("frame type is not valid after native stream preface"));
  }
}

// Reads the peer's frames until the stream ends. A broken rule ends this stream only: the error
// goes to the worker through the lane and the closed event queue.
asio::awaitable<void> read_native_frames(std::shared_ptr<SessionContext> session, std::shared_ptr<NativeLane> lane,
                                         std::uint64_t object_id, StreamEventQueue events) {
  NativeReceiveStream stream(co_await asio::this_coro::executor, lane);
  auto fail = [&](ClientError error) {
    {
      std::lock_guard lock(lane->mutex);
      lane->reader_error = std::move(error);
    }
    events.close();
  };
  // Not raced against a stop: a read abandoned half way would leave the QUIC side writing into
  // the frame codec's buffer. The read ends by itself once the worker finishes or resets the
  // stream, or the connection ends.
  for (;;) {
    auto frame = co_await protocol::async_read_frame(stream);
    if (lane->reader_stop.is_cancelled()) co_return;
    if (!frame) {
      const auto* io = frame.error().as<protocol::FrameError::Io>();
      // The peer's end of the stream after its STREAM_FIN or STREAM_RESET: nothing more to read.
      if (io != nullptr && io->operation == protocol::FrameIoOperation::HeaderRead) co_return;
      co_return fail(ClientError::protocol(std::move(frame.error())));
    }
    auto taken = native_events(std::move(*frame), object_id);
    if (!taken) co_return fail(std::move(taken.error()));
    for (auto& event : *taken) {
      const auto pushed = co_await push_within(events, event, session->settings.operation_timeout, lane->reader_stop);
      if (pushed == PushOutcome::TimedOut) co_return fail(ClientError::timeout("QUIC-native stream event"));
      if (pushed != PushOutcome::Pushed) co_return;
    }
  }
}

// Takes one native stream permit, waiting for a release until `deadline`; an empty lease when
// none came.
asio::awaitable<PermitLease> acquire_permit(PermitPool& permits, std::chrono::steady_clock::time_point deadline,
                                            const StopToken& stop) {
  for (;;) {
    const auto seen = permits.released().generation();
    if (auto lease = PermitLease::try_take(permits)) co_return lease;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || stop.is_cancelled()) co_return PermitLease();
    auto woken = co_await until_stopped(with_timeout(permits.released().wait(seen), deadline - now), stop);
    if (!woken) co_return PermitLease();
  }
}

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
  std::shared_ptr<NativeLane> lane;
  if (session->plane && session->plane->native_streams()) {
    // Every native stream holds one permit for its whole life; the permit, the QUIC stream and the
    // preface's write share one time limit.
    auto& plane = *session->plane;
    const auto deadline = std::chrono::steady_clock::now() + steady(plane.config().native_stream_open_timeout);
    auto permit = co_await acquire_permit(plane.stream_permits(), deadline, session->stop);
    if (!permit) {
      if (session->stop.is_cancelled()) co_return unexpected(ClientError::session_closed());
      co_return unexpected(ClientError::timeout(NATIVE_OPEN_LABEL));
    }
    lane = std::make_shared<NativeLane>();
    lane->plane = session->plane;
    lane->permit = std::move(permit);
    lane->open_deadline = deadline;
    lane->reader_stop = session->stop.child();
    auto quic = co_await plane.connection().open_stream(deadline, session->stop);
    if (!quic || !*quic) {
      if (!quic) co_return unexpected(ClientError::quic_connection(std::move(quic.error())));
      if (session->stop.is_cancelled()) co_return unexpected(ClientError::session_closed());
      co_return unexpected(ClientError::timeout(NATIVE_OPEN_LABEL));
    }
    lane->quic_id = **quic;
    spawn_session_task(make_task_strand(session->executor), [session, lane, id = *id, events]() {
      return read_native_frames(session, lane, id, events);
    });
  } else if (auto inserted = session->streams.insert_live(*id, events); !inserted) {
    co_return unexpected(std::move(inserted.error()));
  }
  auto [app_end, worker_end] = make_duplex_pipe(session->executor, session->settings.stream_buffer_size);
  session->stats->add(&SessionCounters::streams_opened);
  if (target.port() == 53) session->stats->add(&SessionCounters::dns_messages);
  ActiveGuard active(session->stats, &SessionCounters::streams_active);

  auto slot = std::make_shared<OpenSlot>();
  OpenerPresence presence{slot};
  auto worker = std::make_shared<StreamWorker>(session, *id, std::move(*encoded), std::move(worker_end), events, slot,
                                               session->stop.child(), std::move(active), std::move(lane));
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
