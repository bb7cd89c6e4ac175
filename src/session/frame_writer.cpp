#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "common/async.h"
#include "session/operation_watchdog.h"
#include "session/session_tasks.h"

namespace zav::session {

namespace {

using namespace asio::experimental::awaitable_operators;
using protocol::FrameType;

// Frames taken from the queues at once and written with one gathered write.
constexpr std::size_t MAX_BATCH_FRAMES = 64;
constexpr std::size_t MAX_BATCH_BYTES = 256 * 1024;
constexpr const char* WRITE_LABEL = "frame write";

struct Batch {
  std::vector<protocol::Frame> frames;
  std::vector<protocol::FrameHeaderBytes> headers;
  std::vector<asio::const_buffer> buffers;
  std::vector<std::size_t> rtt_pings;  // indexes of frames that carry an outstanding probe's nonce
  bool has_pong = false;
  std::size_t bytes = 0;

  void clear() {
    frames.clear();
    headers.clear();
    buffers.clear();
    rtt_pings.clear();
    has_pong = false;
    bytes = 0;
  }
  bool full() const { return frames.size() >= MAX_BATCH_FRAMES || bytes >= MAX_BATCH_BYTES; }
  // Where a write that moved `written` bytes of the batch broke off: in a frame's header or in its
  // payload.
  protocol::FrameIoOperation failed_step(std::size_t written) const {
    for (const auto& frame : frames) {
      if (written < protocol::FRAME_HEADER_LEN) return protocol::FrameIoOperation::HeaderWrite;
      written -= protocol::FRAME_HEADER_LEN;
      if (written < frame.payload().size()) return protocol::FrameIoOperation::PayloadWrite;
      written -= frame.payload().size();
    }
    return protocol::FrameIoOperation::HeaderWrite;  // all of it left: the failure came after
  }
  // The probes of a batch that did not leave are no longer outstanding.
  void forget_probes(SessionStats& stats) const {
    for (const auto index : rtt_pings) stats.forget_probe(frames[index].payload());
  }
};

// Control frames first; within each queue the order is kept.
// The frame queue's producers get one wake-up for the whole batch; the one woken passes the turn
// on while room is left.
void collect(Batch& batch, FrameQueue& control, FrameQueue& frames, bool& control_open) {
  bool took_frames = false;
  while (!batch.full()) {
    std::optional<protocol::Frame> frame;
    if (control_open) frame = control.try_pop();
    if (!frame) {
      frame = frames.try_pop(false);
      if (!frame) break;
      took_frames = true;
    }
    batch.bytes += protocol::FRAME_HEADER_LEN + frame->payload().size();
    batch.frames.push_back(std::move(*frame));
  }
  if (took_frames) frames.writable().notify_one();
}

// Writes batches until the queues are done; the watchdog bounds every write and flush.
asio::awaitable<Result<void, ClientError>> write_batches(SessionContext& session, ByteStreamWriter& writer,
                                                         FrameQueue& control, Batch& batch, OperationWatchdog& watchdog) {
  auto& stats = *session.stats;
  bool control_open = true;
  for (;;) {
    batch.clear();
    const auto seen = session.outgoing.generation();
    collect(batch, control, session.frames, control_open);
    if (batch.frames.empty()) {
      if (control_open && control.is_closed()) control_open = false;
      if (session.frames.is_closed() || session.stop.is_cancelled()) co_return Result<void, ClientError>{};
      co_await session.outgoing.wait(seen);
      continue;
    }

    batch.headers.reserve(batch.frames.size());
    for (std::size_t i = 0; i < batch.frames.size(); ++i) {
      const auto& frame = batch.frames[i];
      if (frame.type() == FrameType::Ping && stats.mark_probe_sent(frame.payload(), Clock::now())) batch.rtt_pings.push_back(i);
      if (frame.type() == FrameType::Pong) batch.has_pong = true;
      batch.headers.push_back(protocol::encode_frame_header(frame));
    }
    for (std::size_t i = 0; i < batch.frames.size(); ++i) {
      batch.buffers.push_back(asio::buffer(batch.headers[i]));
      const auto payload = batch.frames[i].payload();
      if (!payload.empty()) batch.buffers.push_back(asio::buffer(payload.data(), payload.size()));
    }

    watchdog.begin(WRITE_LABEL);
    const auto written = co_await writer.write_all(batch.buffers);
    watchdog.end();
    if (written.error) {
      batch.forget_probes(stats);
      co_return unexpected(
          ClientError::protocol(protocol::FrameError::Io{batch.failed_step(written.transferred), written.error}));
    }
    // Probes and answers leave at once; data relies on the stream writing through.
    if (!batch.rtt_pings.empty() || batch.has_pong) {
      const char* label = !batch.rtt_pings.empty() ? "RTT PING flush" : "PONG flush";
      watchdog.begin(label);
      const auto flushed = co_await writer.flush();
      watchdog.end();
      if (flushed) co_return unexpected(ClientError::stream_io(label, ErrorSource::from_error_code(flushed)));
    }
    for (const auto& frame : batch.frames) {
      if (frame.type() == FrameType::StreamData || frame.type() == FrameType::UdpDatagram) {
        stats.add(&SessionCounters::payload_bytes_sent, frame.payload().size());
        stats.add(&SessionCounters::frames_sent);
      }
    }
  }
}

// Wakes the idle writer when the session is cancelled, then stays out of the race.
asio::awaitable<void> wake_writer_on_stop(SessionContext& session) {
  co_await session.stop.wait();
  session.outgoing.notify();
  co_await wait_until_cancelled();
}

}  // namespace

asio::awaitable<Result<void, ClientError>> run_frame_writer(SessionContext& session, ByteStreamWriter& writer,
                                                            FrameQueue control) {
  OperationWatchdog watchdog(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(session.settings.operation_timeout));
  Batch batch;
  auto outcome = co_await (write_batches(session, writer, control, batch, watchdog) || watchdog.watch() ||
                           wake_writer_on_stop(session));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  if (watchdog.expired_label() == WRITE_LABEL) batch.forget_probes(*session.stats);
  co_return unexpected(ClientError::timeout(watchdog.expired_label()));
}

}  // namespace zav::session
