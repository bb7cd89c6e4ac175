#pragma once
// Where a stream worker's frames go, and what else differs between the two stream paths: a framed
// stream shares the session's frame queue, and the session's reader hands it the peer's frames
// through the stream table; a QUIC-native stream has a QUIC stream of its own (its lane,
// native_stream_lane.h). The worker (stream.cpp) runs one path over either sink, on its strand;
// the sink is the worker's alone.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/clock.h"
#include "common/result.h"
#include "protocol/frame.h"
#include "session/client_error.h"
#include "session/stream_table.h"

namespace zav::session {

struct SessionContext;
class OperationWatchdog;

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

// A stream's progress both ways, as the worker keeps it.
struct StreamState {
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  std::uint64_t received = 0;
  bool fin_sent = false;
  bool peer_finished = false;
  bool reset_sent = false;
  bool reset_before_opened = false;
};

class StreamFrameSink {
 public:
  // Told, each time, that the first n frames of a push are in.
  using OnPushed = std::function<void(std::size_t)>;

  virtual ~StreamFrameSink() = default;

  virtual const StreamTexts& texts() const = 0;
  // The clock the stream's opening deadlines are on.
  virtual const zav::Clock& clock() const = 0;
  // How long the stream waits for the peer's STREAM_OPENED.
  virtual std::chrono::nanoseconds answer_timeout() const = 0;

  // STREAM_OPEN, the last step of the open.
  virtual asio::awaitable<Result<void, ClientError>> open(protocol::Frame preface) = 0;
  // What the opener learns of a failed open() (or of a preface that could not be built).
  virtual ClientError opener_error(ClientError open_failure) const = 0;
  // One frame outside the data phase (a STREAM_RESET), bounded on its own.
  virtual asio::awaitable<Result<void, ClientError>> send(protocol::Frame frame) = 0;
  // Frames of the data phase, in order, as many at once as fit; a wait for room runs under
  // `watchdog`, which the phase's race bounds.
  virtual asio::awaitable<Result<void, ClientError>> push(OperationWatchdog& watchdog,
                                                          std::span<protocol::Frame> frames,
                                                          const OnPushed& on_pushed) = 0;

  // Why the peer's events ended: the lane's reader's error when it ended them, else the session's
  // end.
  virtual ClientError events_closed_error() const = 0;
  // `length` bytes of the peer's STREAM_DATA reached the application.
  virtual void delivered(std::size_t length) = 0;
  // The stream's end, in order both ways or not, with its final state.
  virtual void end(const StreamState& state, bool in_order) = 0;
};

// The framed path for stream `id`, whose live entry in the session's stream table holds `events`.
std::unique_ptr<StreamFrameSink> make_framed_sink(std::shared_ptr<SessionContext> session, std::uint64_t id,
                                                  StreamEventQueue events);

}  // namespace zav::session
