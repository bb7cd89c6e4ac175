#include "session/native_stream_lane.h"

#include <boost/asio/co_spawn.hpp>
#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async.h"
#include "common/task_strand.h"
#include "protocol/frame_io_async.h"
#include "session/session_context.h"

namespace zav::session {

namespace {

using protocol::FrameType;

constexpr StreamTexts NATIVE_TEXTS{"QUIC-native STREAM_OPEN",
                                   "unexpected frame while opening QUIC-native stream",
                                   "duplicate QUIC-native STREAM_OPENED",
                                   "invalid QUIC-native STREAM_ACK offset",
                                   "invalid QUIC-native STREAM_FIN offset",
                                   "invalid QUIC-native STREAM_DATA offset or size",
                                   "isolated QUIC-native stream worker stopped"};
constexpr const char* NATIVE_WRITE_LABEL = "logical stream frame write";
constexpr const char* NATIVE_OPEN_LABEL = "client stream open";

zav::Clock::duration steady(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<zav::Clock::duration>(d);
}

// What the worker's side of the lane and its reader share. The reader, when it ends the stream for
// a broken rule, leaves the error here before closing the event queue.
struct SharedLane {
  std::shared_ptr<QuicNativePlane> plane;
  // The stream's permit: the worker gives it back at its end, and should that be skipped, the
  // last of the worker and the reader to let the lane go does.
  PermitLease permit;
  std::int64_t quic_id = -1;
  std::mutex mutex;
  std::optional<ClientError> reader_error;
  StopToken reader_stop;

  std::optional<ClientError> error() {
    std::lock_guard lock(mutex);
    return reader_error;
  }
};

// The receiving side of a native stream's QUIC stream, as an Asio read stream for the frame codec.
class NativeReceiveStream {
 public:
  using executor_type = asio::any_io_executor;
  NativeReceiveStream(asio::any_io_executor executor, std::shared_ptr<SharedLane> lane)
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
  std::shared_ptr<SharedLane> lane_;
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
asio::awaitable<void> read_native_frames(std::shared_ptr<SessionContext> session, std::shared_ptr<SharedLane> lane,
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

// Takes one native stream permit, waiting for a release until `deadline` on `clock`; an empty
// lease when none came.
asio::awaitable<PermitLease> acquire_permit(PermitPool& permits, zav::Clock::time_point deadline,
                                            const zav::Clock& clock, const StopToken& stop) {
  for (;;) {
    const auto seen = permits.released().generation();
    if (auto lease = PermitLease::try_take(permits)) co_return lease;
    const auto now = clock.now();
    if (now >= deadline || stop.is_cancelled()) co_return PermitLease();
    auto woken = co_await until_stopped(with_timeout(permits.released().wait(seen), deadline - now, clock), stop);
    if (!woken) co_return PermitLease();
  }
}

// The worker's side of the lane: its frames go straight onto the QUIC stream, each write bounded
// on its own.
class NativeStreamLane final : public StreamFrameSink {
 public:
  NativeStreamLane(std::shared_ptr<SessionContext> session, std::shared_ptr<SharedLane> lane,
                   zav::Clock::time_point open_deadline, StopToken stop)
      : session_(std::move(session)), lane_(std::move(lane)), open_deadline_(open_deadline), stop_(std::move(stop)) {}

  const StreamTexts& texts() const override { return NATIVE_TEXTS; }
  const zav::Clock& clock() const override { return lane_->plane->clock(); }
  // The session's limit, and the plane's own on the answer after the preface.
  std::chrono::nanoseconds answer_timeout() const override {
    return std::min(session_->settings.stream_open_timeout, lane_->plane->config().native_stream_answer_timeout);
  }

  // The preface's write is the last step of the open and shares its time limit.
  asio::awaitable<Result<void, ClientError>> open(protocol::Frame preface) override {
    co_return co_await write(std::span(&preface, 1), open_deadline_, NATIVE_OPEN_LABEL);
  }
  ClientError opener_error(ClientError open_failure) const override { return open_failure; }
  asio::awaitable<Result<void, ClientError>> send(protocol::Frame frame) override {
    co_return co_await write(std::span(&frame, 1));
  }

  // The frames count as in once their write begins: the peer may acknowledge them before the
  // write's completion reaches this strand.
  asio::awaitable<Result<void, ClientError>> push(OperationWatchdog&, std::span<protocol::Frame> frames,
                                                  const OnPushed& on_pushed) override {
    if (frames.empty()) co_return Result<void, ClientError>{};
    on_pushed(frames.size());
    co_return co_await write(frames);
  }

  ClientError events_closed_error() const override {
    if (auto error = lane_->error()) return *error;
    return ClientError::session_closed();
  }
  void delivered(std::size_t length) override {
    session_->stats->add(&SessionCounters::payload_bytes_received, length);
  }

  // The QUIC stream belongs to this stream alone: there are no late frames to absorb.
  void end(const StreamState&, bool in_order) override {
    auto& connection = lane_->plane->connection();
    if (in_order) {
      connection.finish_stream(lane_->quic_id);
    } else {
      connection.reset_stream(lane_->quic_id, static_cast<std::uint64_t>(protocol::PublicErrorCode::Internal));
    }
    lane_->reader_stop.cancel();
    lane_->permit.release();
  }

 private:
  // The frames the uplink took at once (up to four) go in one write: one trip to the connection.
  asio::awaitable<Result<void, ClientError>> write(std::span<const protocol::Frame> frames) {
    const auto limit = steady(lane_->plane->config().native_frame_write_timeout);
    co_return co_await write(frames, clock().after(limit), NATIVE_WRITE_LABEL);
  }

  // The wait for the other half's write and the write itself end by `deadline`, else a time-out
  // with `label`.
  asio::awaitable<Result<void, ClientError>> write(std::span<const protocol::Frame> frames,
                                                   zav::Clock::time_point deadline, const char* label) {
    for (;;) {
      const auto seen = write_done_.generation();
      if (write_error_) co_return unexpected(*write_error_);
      if (!writing_) break;
      const auto now = clock().now();
      if (now >= deadline) co_return unexpected(ClientError::timeout(label));
      (void)co_await with_timeout(write_done_.wait(seen), deadline - now, clock());
    }
    std::vector<std::uint8_t> bytes;
    for (const auto& frame : frames) {
      const auto header = protocol::encode_frame_header(frame);
      bytes.insert(bytes.end(), header.begin(), header.end());
      bytes.insert(bytes.end(), frame.payload().data(), frame.payload().data() + frame.payload().size());
    }
    writing_ = true;
    struct WriteTurn {
      NativeStreamLane& lane;
      ~WriteTurn() {
        lane.writing_ = false;
        lane.write_done_.notify();
      }
    } turn{*this};
    // Not cancelled by a race of the worker's: the write ends by its deadline or the worker's stop.
    auto written = co_await lane_->plane->connection().write(lane_->quic_id, std::move(bytes), deadline, stop_);
    if (written.error) {
      if (written.error == asio::error::timed_out) {
        write_error_ = ClientError::timeout(label);
      } else if (stop_.is_cancelled()) {
        write_error_ = ClientError::session_closed();
      } else {
        write_error_ = ClientError::quic_connection(ErrorSource::from_error_code(written.error));
      }
      co_return unexpected(*write_error_);
    }
    for (const auto& frame : frames) {
      if (frame.type() != FrameType::StreamData) continue;
      session_->stats->add(&SessionCounters::payload_bytes_sent, frame.payload().size());
      session_->stats->add(&SessionCounters::frames_sent);
    }
    co_return Result<void, ClientError>{};
  }

  std::shared_ptr<SessionContext> session_;
  std::shared_ptr<SharedLane> lane_;
  const zav::Clock::time_point open_deadline_;
  const StopToken stop_;
  // Both halves write, one frame at a time; after a failed write the stream may hold part of a
  // frame, so nothing more is written on it.
  bool writing_ = false;
  AsyncEvent write_done_;
  std::optional<ClientError> write_error_;
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<StreamFrameSink>, ClientError>> open_native_lane(
    std::shared_ptr<SessionContext> session, std::uint64_t id, StreamEventQueue events, StopToken stop) {
  auto& plane = *session->plane;
  const auto deadline = plane.clock().after(steady(plane.config().native_stream_open_timeout));
  auto permit = co_await acquire_permit(plane.stream_permits(), deadline, plane.clock(), session->stop);
  if (!permit) {
    if (session->stop.is_cancelled()) co_return unexpected(ClientError::session_closed());
    co_return unexpected(ClientError::timeout(NATIVE_OPEN_LABEL));
  }
  auto lane = std::make_shared<SharedLane>();
  lane->plane = session->plane;
  lane->permit = std::move(permit);
  lane->reader_stop = session->stop.child();
  auto quic = co_await plane.connection().open_stream(deadline, session->stop);
  if (!quic || !*quic) {
    if (!quic) co_return unexpected(ClientError::quic_connection(std::move(quic.error())));
    if (session->stop.is_cancelled()) co_return unexpected(ClientError::session_closed());
    co_return unexpected(ClientError::timeout(NATIVE_OPEN_LABEL));
  }
  lane->quic_id = **quic;
  spawn_session_task(make_task_strand(session->executor), [session, lane, id, events]() {
    return read_native_frames(session, lane, id, events);
  });
  co_return std::unique_ptr<StreamFrameSink>(
      std::make_unique<NativeStreamLane>(std::move(session), std::move(lane), deadline, std::move(stop)));
}

}  // namespace zav::session
