#include "session/stream_frame_sink.h"

#include "session/frame_queue.h"
#include "session/operation_watchdog.h"
#include "session/session_context.h"

namespace zav::session {

namespace {

constexpr const char* QUEUE_LABEL = "bounded frame queue";

constexpr StreamTexts FRAMED_TEXTS{"STREAM_OPEN",
                                   "unexpected frame while opening stream",
                                   "duplicate STREAM_OPENED",
                                   "invalid STREAM_ACK offset",
                                   "invalid STREAM_FIN offset",
                                   "invalid STREAM_DATA offset or size",
                                   "bounded ZAV stream worker stopped"};

// The session's frame queue carries the frames; its reader brings the peer's through the stream
// table, and counts them.
class FramedStreamSink final : public StreamFrameSink {
 public:
  FramedStreamSink(std::shared_ptr<SessionContext> session, std::uint64_t id, StreamEventQueue events)
      : session_(std::move(session)), id_(id), events_(std::move(events)) {}

  const StreamTexts& texts() const override { return FRAMED_TEXTS; }
  const zav::Clock& clock() const override { return steady_clock(); }
  std::chrono::nanoseconds answer_timeout() const override { return session_->settings.stream_open_timeout; }

  asio::awaitable<Result<void, ClientError>> open(protocol::Frame preface) override {
    return send(std::move(preface));
  }
  // The queue refuses a frame only when the session is ending or stuck.
  ClientError opener_error(ClientError) const override { return ClientError::session_closed(); }
  asio::awaitable<Result<void, ClientError>> send(protocol::Frame frame) override {
    return enqueue_frame(session_->frames, std::move(frame), session_->settings.operation_timeout, session_->stop);
  }

  asio::awaitable<Result<void, ClientError>> push(OperationWatchdog& watchdog, std::span<protocol::Frame> frames,
                                                  const OnPushed& on_pushed) override {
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

  ClientError events_closed_error() const override { return ClientError::session_closed(); }
  void delivered(std::size_t) override {}

  // The retired stream's record absorbs the peer's late frames.
  void end(const StreamState& state, bool) override {
    session_->streams.retire(id_,
                             LateStreamRecord{state.sent, state.acked, state.received, 0, 0, state.reset_before_opened,
                                              state.reset_sent},
                             events_);
  }

 private:
  std::shared_ptr<SessionContext> session_;
  std::uint64_t id_;
  StreamEventQueue events_;
};

}  // namespace

std::unique_ptr<StreamFrameSink> make_framed_sink(std::shared_ptr<SessionContext> session, std::uint64_t id,
                                                  StreamEventQueue events) {
  return std::make_unique<FramedStreamSink>(std::move(session), id, std::move(events));
}

}  // namespace zav::session
