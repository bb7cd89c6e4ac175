#include "session/stream_table.h"

#include <algorithm>
#include <limits>

namespace zav::session {

namespace {
constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();
ClientError closed_stream_violation() {
  return ClientError::invalid_handshake("non-terminal frame references a closed stream");
}
}  // namespace

Result<void, ClientError> absorb_late_event(LateStreamRecord& record, const StreamEvent& event) {
  if (record.late_frames >= MAX_LATE_STREAM_FRAMES) {
    return unexpected(ClientError::limit_exceeded("too many late stream frames"));
  }
  switch (event.kind) {
    case StreamEvent::Kind::Data: {
      const std::uint64_t length = event.bytes.size();
      if (!record.peer_open || event.offset != record.expected || length > STREAM_CHUNK_LEN) {
        return unexpected(closed_stream_violation());
      }
      if (record.late_bytes > MAX_U64 - length) {
        return unexpected(ClientError::limit_exceeded("late canceled stream payload overflow"));  // [sic]
      }
      if (record.late_bytes + length > MAX_LATE_STREAM_BYTES) {
        return unexpected(ClientError::limit_exceeded("late canceled stream payload exceeds queue budget"));  // [sic]
      }
      if (record.expected > MAX_U64 - length) {
        return unexpected(ClientError::limit_exceeded("late stream offset overflow"));
      }
      record.expected += length;
      record.late_bytes += length;
      break;
    }
    case StreamEvent::Kind::Ack:
      if (event.offset < record.acked || event.offset > record.sent) {
        return unexpected(ClientError::invalid_handshake("invalid late STREAM_ACK offset"));
      }
      record.acked = event.offset;
      break;
    case StreamEvent::Kind::Fin:
      if (event.offset != record.expected) {
        return unexpected(ClientError::invalid_handshake("invalid late STREAM_FIN offset"));
      }
      record.peer_open = false;
      break;
    case StreamEvent::Kind::Reset:
      record.open_pending = false;
      record.peer_open = false;
      break;
    case StreamEvent::Kind::Opened:
      if (!record.open_pending) return unexpected(closed_stream_violation());
      record.open_pending = false;
      break;
  }
  record.late_frames += 1;
  return {};
}

Result<FrameEvents, ClientError> split_stream_data(std::uint64_t offset, protocol::PayloadBuffer payload) {
  const std::uint64_t length = payload.size();
  if (length > MAX_PEER_STREAM_DATA_LEN) {
    return unexpected(ClientError::limit_exceeded("peer stream frame exceeds protocol payload limit"));
  }
  if (offset > MAX_U64 - length) return unexpected(ClientError::limit_exceeded("stream offset overflow"));
  FrameEvents events;
  if (length <= STREAM_CHUNK_LEN) {
    events.push_back(StreamEvent::data(offset, std::move(payload)));
    return events;
  }
  for (std::uint64_t k = 0, start = 0; start < length; ++k, start += STREAM_CHUNK_LEN) {
    if (k > MAX_U64 / STREAM_CHUNK_LEN) return unexpected(ClientError::limit_exceeded("stream chunk offset overflow"));
    const std::uint64_t step = k * STREAM_CHUNK_LEN;
    if (offset > MAX_U64 - step) return unexpected(ClientError::limit_exceeded("stream offset overflow"));
    const auto end = std::min<std::uint64_t>(length, start + STREAM_CHUNK_LEN);
    protocol::PayloadBuffer chunk;
    if (k > 0) {
      auto copy = protocol::copy_payload(payload.bytes().subspan(start, end - start));
      if (!copy) return unexpected(ClientError::protocol(std::move(copy.error())));
      chunk = std::move(*copy);
    }
    events.push_back(StreamEvent::data(offset + step, std::move(chunk)));
  }
  // The first chunk keeps the frame's own buffer.
  payload.shrink_to(STREAM_CHUNK_LEN);
  events.front().bytes = std::move(payload);
  return events;
}

Result<void, ClientError> StreamTable::insert_live(std::uint64_t id, StreamEventQueue queue) {
  std::lock_guard lock(mutex_);
  if (live_.size() >= MAX_LIVE_STREAMS) {
    return unexpected(ClientError::limit_exceeded("maximum streams per session reached"));
  }
  live_.insert_or_assign(id, std::move(queue));
  return {};
}

Result<StreamTable::Route, ClientError> StreamTable::route(std::uint64_t id, const StreamEvent& event) {
  std::lock_guard lock(mutex_);
  if (auto late = late_.find(id); late != late_.end()) {
    if (auto absorbed = absorb_late_event(late->second, event); !absorbed) return unexpected(std::move(absorbed.error()));
    return Route{Absorbed{}};
  }
  auto live = live_.find(id);
  if (live == live_.end()) return unexpected(ClientError::invalid_handshake("frame references an unknown stream"));
  return Route{Deliver{live->second}};
}

Result<void, ClientError> StreamTable::deliver_after_close(std::uint64_t id, const StreamEvent& event,
                                                           const StreamEventQueue& queue) {
  std::lock_guard lock(mutex_);
  if (auto late = late_.find(id); late != late_.end()) return absorb_late_event(late->second, event);
  if (auto live = live_.find(id); live != live_.end() && live->second == queue) {
    live_.erase(live);
    return unexpected(ClientError::queue_closed());
  }
  return unexpected(ClientError::invalid_handshake("frame references an unknown stream"));
}

void StreamTable::retire(std::uint64_t id, LateStreamRecord record, StreamEventQueue& queue) {
  std::lock_guard lock(mutex_);
  queue.close();
  if (live_.erase(id) == 0) return;
  // An event the record refuses leaves it as it was; the peer's next frame then fails the session.
  while (auto event = queue.try_pop(false)) (void)absorb_late_event(record, *event);
  while (late_.size() > MAX_LATE_STREAMS - 1 && !late_order_.empty()) {
    late_.erase(late_order_.front());
    late_order_.pop_front();
  }
  late_.insert_or_assign(id, record);
  late_order_.push_back(id);
}

std::size_t StreamTable::live_count() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

std::size_t StreamTable::late_count() const {
  std::lock_guard lock(mutex_);
  return late_.size();
}

std::optional<LateStreamRecord> StreamTable::late_record(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  if (auto it = late_.find(id); it != late_.end()) return it->second;
  return std::nullopt;
}

}  // namespace zav::session
