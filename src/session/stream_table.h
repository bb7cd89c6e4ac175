#pragma once
// The per-session table of logical streams: the live map (stream ID -> the worker's event queue,
// at most 512) and the late map (records of retired streams, at most 512, oldest evicted first)
// that absorbs the frames a peer may still send for a stream whose worker has ended.
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.h"
#include "protocol/control.h"
#include "protocol/payload_buffer.h"
#include "session/bounded_queue.h"
#include "session/client_error.h"

namespace zav::session {

inline constexpr std::size_t MAX_LIVE_STREAMS = 512;
inline constexpr std::size_t MAX_LATE_STREAMS = 512;
inline constexpr std::uint64_t MAX_LATE_STREAM_BYTES = 262144;
inline constexpr std::uint64_t MAX_LATE_STREAM_FRAMES = 514;
using protocol::MAX_PEER_STREAM_DATA_LEN;
using protocol::STREAM_CHUNK_LEN;

struct StreamEvent {
  enum class Kind : std::uint8_t { Opened, Data, Ack, Fin, Reset };
  Kind kind = Kind::Opened;
  std::uint64_t offset = 0;          // Data, Ack, Fin
  protocol::PayloadBuffer bytes;     // Data: 1..=16384 bytes
  protocol::PublicErrorCode code = protocol::PublicErrorCode::Internal;  // Reset

  static StreamEvent opened() { return {Kind::Opened}; }
  static StreamEvent data(std::uint64_t offset, protocol::PayloadBuffer bytes) {
    return {Kind::Data, offset, std::move(bytes)};
  }
  static StreamEvent ack(std::uint64_t offset) { return {Kind::Ack, offset}; }
  static StreamEvent fin(std::uint64_t offset) { return {Kind::Fin, offset}; }
  static StreamEvent reset(protocol::PublicErrorCode code) { return {Kind::Reset, 0, {}, code}; }
};

using StreamEventQueue = BoundedQueue<StreamEvent>;

struct LateStreamRecord {
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  std::uint64_t expected = 0;
  std::uint64_t late_bytes = 0;
  std::uint64_t late_frames = 0;
  bool open_pending = false;  // STREAM_RESET went out before STREAM_OPENED: one may still come
  bool peer_open = false;     // STREAM_RESET went out: the peer's DATA and FIN may still come
};

// Applies one event to a retired stream's record, or returns the error that ends the session.
[[nodiscard]] Result<void, ClientError> absorb_late_event(LateStreamRecord& record, const StreamEvent& event);

// The stream events one frame yields: at most two (a STREAM_DATA cut in two), kept in place.
using FrameEvents = boost::container::small_vector<StreamEvent, MAX_PEER_STREAM_DATA_LEN / STREAM_CHUNK_LEN>;

// Cuts a peer STREAM_DATA payload (at most 32768 bytes) into Data events of 16384 bytes.
// Errors end the session: LimitExceeded for an oversized payload or an offset overflow, the
// protocol error AllocationFailed when a chunk's copy cannot be allocated.
Result<FrameEvents, ClientError> split_stream_data(std::uint64_t offset, protocol::PayloadBuffer payload);

class StreamTable {
 public:
  // Where the reader must take an event for `id`.
  struct Deliver {
    StreamEventQueue queue;
  };
  struct Absorbed {};
  using Route = std::variant<Deliver, Absorbed>;

  // LimitExceeded "maximum streams per session reached" when 512 streams are live.
  [[nodiscard]] Result<void, ClientError> insert_live(std::uint64_t id, StreamEventQueue queue);

  // The late map first, then the live map; an ID in neither is "frame references an unknown stream".
  Result<Route, ClientError> route(std::uint64_t id, const StreamEvent& event);

  // The event came back from a closed queue: the worker ended after route(). Offers it to the late
  // map; otherwise removes the stale live entry (QueueClosed) or reports the unknown stream.
  Result<void, ClientError> deliver_after_close(std::uint64_t id, const StreamEvent& event,
                                                const StreamEventQueue& queue);

  // The worker ended: the ID leaves the live map and its record enters the late map. The worker's
  // queue closes, and the events still in it, which the worker will never see, are applied to the
  // record as late ones: a later frame then finds the record where the peer left off. Closing the
  // queue under the table's lock orders every event either before the record or after it.
  void retire(std::uint64_t id, LateStreamRecord record, StreamEventQueue& queue);

  std::size_t live_count() const;
  std::size_t late_count() const;
  std::optional<LateStreamRecord> late_record(std::uint64_t id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, StreamEventQueue> live_;
  std::unordered_map<std::uint64_t, LateStreamRecord> late_;
  std::deque<std::uint64_t> late_order_;
};

}  // namespace zav::session
