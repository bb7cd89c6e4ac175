#include "testserver/connection_state.h"

#include "protocol/frame_io_async.h"

namespace zav::testserver {

void Connection::retire(const std::shared_ptr<Stream>& stream, bool reset_target) {
  stream->end(reset_target);
  streams_.erase(stream->id);
  retired_streams_.add(stream->id);
}

asio::any_io_executor Connection::next_relay_loop() {
  if (relay_loops_.empty()) return executor_;
  return relay_loops_[next_relay_loop_++ % relay_loops_.size()];
}

asio::awaitable<void> Connection::reset_stream(std::shared_ptr<Stream> stream, std::uint16_t code, std::string why) {
  debug(stream_name(stream->id) + ": STREAM_RESET " + std::to_string(code) + " (" + why + ")");
  retire(stream);
  co_await send(make_frame(FrameType::StreamReset, stream->id, 0, code_payload(code)));
}

// The stream (live), nullptr with `retired` set (closed before: ignore the frame), or a
// violation (never opened).
std::shared_ptr<Stream> Connection::find_stream(const Frame& frame, bool& retired) {
  retired = false;
  if (const auto found = streams_.find(frame.object_id()); found != streams_.end()) return found->second;
  if (retired_streams_.contains(frame.object_id())) {
    retired = true;
    return nullptr;
  }
  violation(std::string(protocol::frame_type_label(frame.type())) + " for unknown " +
            stream_name(frame.object_id()));
  return nullptr;
}

void Connection::finish_if_done(const std::shared_ptr<Stream>& stream) {
  if (stream->uplink_ended && stream->server_fin && !stream->closed) {
    debug(stream_name(stream->id) + ": finished both ways");
    retire(stream);
  }
}

asio::awaitable<void> Connection::on_stream_open(const Frame& frame) {
  const std::uint64_t id = frame.object_id();
  // Concurrent opens may reach the wire out of ID order, so only oddness and reuse are checked.
  if (id % 2 == 0 || streams_.contains(id) || retired_streams_.contains(id)) {
    co_return violation("STREAM_OPEN for " + stream_name(id) + " (IDs must be odd and unused)");
  }
  auto target = protocol::TargetAddress::decode(frame.payload());
  if (!target) co_return violation("STREAM_OPEN target: " + target.error().message());

  auto stream = std::make_shared<Stream>(
      id, executor_, std::make_shared<TargetRelay>(next_relay_loop(), options_.stream_chunk, options_.write_timeout));
  streams_.emplace(id, stream);
  const auto& fault = options_.fault;
  if (fault.kind == Fault::ResetStreams) co_return co_await reset_stream(stream, fault.code, "reset-streams");
  if (streams_.size() > MAX_LIVE_STREAMS) {
    co_return co_await reset_stream(stream, code_value(PublicErrorCode::LimitExceeded), "too many streams");
  }
  const TargetDecision decision = decide_stream_target(options_, *target);
  if (decision.kind == TargetDecision::Kind::Denied) {
    log(stream_name(id) + " to " + describe_target(*target) + " denied: " + decision.reason);
    co_return co_await reset_stream(stream, code_value(PublicErrorCode::TargetDenied), "target denied");
  }
  debug(stream_name(id) + ": open " + describe_target(*target));
  asio::co_spawn(executor_, open_stream(shared_from_this(), stream, decision), asio::detached);
}

asio::awaitable<void> Connection::open_stream(std::shared_ptr<Connection> self,
                                              std::shared_ptr<Stream> stream, TargetDecision decision) {
  if (self->options_.stream_open_delay.count() > 0) {
    co_await until_stopped(sleep_for(self->options_.stream_open_delay), self->stop_token_);
  }
  if (stream->closed || self->stopped_) co_return;
  if (decision.kind == TargetDecision::Kind::Virtual) {
    stream->service = decision.service;
  } else {
    const auto ec = co_await stream->target->connect(decision.endpoint, self->options_.connect_timeout);
    if (stream->closed || self->stopped_) co_return;
    if (ec == asio::error::timed_out) {
      co_return co_await self->reset_stream(stream, code_value(PublicErrorCode::Timeout), "connect timed out");
    }
    if (ec) {
      co_return co_await self->reset_stream(stream, code_value(PublicErrorCode::ConnectFailed),
                                            "connect: " + ec.message());
    }
  }
  stream->open = true;
  const bool opened_sent = co_await self->send(make_frame(FrameType::StreamOpened, stream->id, 0));
  if (!opened_sent) co_return;
  if (stream->service) co_return;
  stream->target->start();
  asio::co_spawn(self->executor_, relay_uplink(self, stream), asio::detached);
  co_await self->relay_downlink(stream);
}

// Client -> target, the connection's side: the relay's reports, in order. Each write acknowledged
// once the target has it, the client's FIN marked as passed on, a stuck or failed target reset.
asio::awaitable<void> Connection::relay_uplink(std::shared_ptr<Connection> self, std::shared_ptr<Stream> stream) {
  using Kind = TargetRelay::Report::Kind;
  for (;;) {
    auto [ec, report] = co_await stream->target->reports.async_receive(as_tuple);
    if (ec || stream->closed || self->stopped_) co_return;
    if (report.kind == Kind::TimedOut) {
      co_return co_await self->reset_stream(stream, code_value(PublicErrorCode::Timeout), "target stopped reading");
    }
    if (report.kind == Kind::Failed) {
      co_return co_await self->reset_stream(stream, code_value(PublicErrorCode::ConnectFailed),
                                            "target write: " + report.error.message());
    }
    if (report.kind == Kind::Ended) {
      stream->uplink_ended = true;
      self->finish_if_done(stream);
      co_return;
    }
    stream->uplink_bytes -= report.bytes;
    stream->written += report.bytes;
    stream->uplink_room.notify();
    const bool ack_sent = co_await self->send(make_frame(FrameType::StreamAck, stream->id, stream->written));
    if (!ack_sent) co_return;
  }
}

// Target -> client: the relay's blocks as STREAM_DATA of at most --stream-chunk bytes with running
// offsets, each sent once the send window has room for a whole chunk, then STREAM_FIN at the end.
asio::awaitable<void> Connection::relay_downlink(std::shared_ptr<Stream> stream) {
  const std::size_t chunk_size = options_.stream_chunk;
  for (;;) {
    auto [ec, block] = co_await stream->target->from_target.async_receive(as_tuple);
    if (stream->closed || stopped_) co_return;
    for (auto& chunk : block) {
      while (stream->sent - stream->acked + chunk_size > STREAM_SEND_WINDOW && !stream->closed && !stopped_) {
        co_await stream->window_opened.wait();
      }
      if (stream->closed || stopped_) co_return;
      const std::uint64_t offset = stream->sent;
      stream->sent += chunk.size();
      auto frame = Frame::make(FrameType::StreamData, 0, stream->id, offset, std::move(chunk));
      const bool data_sent = co_await send(std::move(*frame));
      if (!data_sent) co_return;
    }
    if (ec == asio::error::eof) {
      stream->server_fin = true;
      const bool fin_sent = co_await send(make_frame(FrameType::StreamFin, stream->id, stream->sent));
      if (!fin_sent) co_return;
      finish_if_done(stream);
      co_return;
    }
    if (ec) {
      co_return co_await reset_stream(stream, code_value(PublicErrorCode::ConnectFailed),
                                      "target read: " + ec.message());
    }
  }
}

// A virtual service answers once its request head is complete (or the client finished).
asio::awaitable<void> Connection::answer_virtual(std::shared_ptr<Stream> stream) {
  if (stream->server_fin) co_return;
  std::string response;
  if (*stream->service == VirtualService::IpEcho) {
    response = ip_echo_response(stream->request, *options_.egress_address);
  } else {
    response = client_policy_response(stream->request, config_->policy_json);
  }
  stream->server_fin = true;
  for (std::size_t at = 0; at < response.size(); at += options_.stream_chunk) {
    const auto piece = std::string_view(response).substr(at, options_.stream_chunk);
    const std::uint64_t offset = stream->sent;
    stream->sent += piece.size();
    const bool data_sent =
        co_await send(make_frame(FrameType::StreamData, stream->id, offset, {piece.begin(), piece.end()}));
    if (!data_sent) co_return;
  }
  const bool fin_sent = co_await send(make_frame(FrameType::StreamFin, stream->id, stream->sent));
  if (!fin_sent) co_return;
  finish_if_done(stream);
}

// Queues a frame (or with nullopt the client's FIN) for the target relay, waiting while its channel
// is full (bounded by the relay's write time-out, which resets the stream and fails the wait).
asio::awaitable<void> Connection::hand_to_target(std::shared_ptr<Stream> stream, std::optional<Frame> frame) {
  auto& channel = stream->target->to_target;
  if (channel.try_send(boost::system::error_code{}, std::move(frame))) co_return;
  co_await channel.async_send(boost::system::error_code{}, std::move(frame), as_tuple);
}

asio::awaitable<void> Connection::on_stream_data(Frame frame) {
  bool retired = false;
  auto stream = find_stream(frame, retired);
  if (!stream) co_return;
  const auto size = frame.payload().size();
  if (!stream->open) co_return violation("STREAM_DATA before STREAM_OPENED on " + stream_name(stream->id));
  if (stream->client_fin) co_return violation("STREAM_DATA after STREAM_FIN on " + stream_name(stream->id));
  if (frame.offset() != stream->received || size > STREAM_CHUNK_LEN) {
    co_return violation("STREAM_DATA offset " + std::to_string(frame.offset()) + " size " + std::to_string(size) +
                        " on " + stream_name(stream->id) + ", expected offset " +
                        std::to_string(stream->received) + " and at most 16384 bytes");
  }
  if (!stream->service) {
    // The uplink task writes it; a full queue waits, bounded by that task's write time-out.
    while (stream->uplink_bytes + size > STREAM_UPLINK_QUEUE && !stream->closed && !stopped_) {
      co_await stream->uplink_room.wait();
    }
    if (stream->closed || stopped_) co_return;
    stream->received += size;
    stream->uplink_bytes += size;
    co_await hand_to_target(stream, std::move(frame));
    co_return;
  }
  if (stream->request.size() + size > MAX_HTTP_REQUEST_LEN) {
    co_return co_await reset_stream(stream, code_value(PublicErrorCode::LimitExceeded), "request too long");
  }
  stream->request.append(reinterpret_cast<const char*>(frame.payload().data()), size);
  stream->received += size;
  const bool ack_sent = co_await send(make_frame(FrameType::StreamAck, stream->id, stream->received));
  if (!ack_sent) co_return;
  if (http_request_complete(stream->request)) co_await answer_virtual(stream);
}

void Connection::on_stream_ack(const Frame& frame) {
  bool retired = false;
  auto stream = find_stream(frame, retired);
  if (!stream) return;
  if (!frame.payload().empty()) return violation("STREAM_ACK with a payload");
  if (frame.offset() < stream->acked || frame.offset() > stream->sent) {
    return violation("STREAM_ACK offset " + std::to_string(frame.offset()) + " on " + stream_name(stream->id) +
                     " outside " + std::to_string(stream->acked) + ".." + std::to_string(stream->sent));
  }
  stream->acked = frame.offset();
  stream->window_opened.notify();
}

asio::awaitable<void> Connection::on_stream_fin(const Frame& frame) {
  bool retired = false;
  auto stream = find_stream(frame, retired);
  if (!stream) co_return;
  if (!frame.payload().empty()) co_return violation("STREAM_FIN with a payload");
  if (!stream->open || stream->client_fin || frame.offset() != stream->received) {
    co_return violation("STREAM_FIN at offset " + std::to_string(frame.offset()) + " on " +
                        stream_name(stream->id) + " (received " + std::to_string(stream->received) + ")");
  }
  stream->client_fin = true;
  if (!stream->service) {
    co_await hand_to_target(stream, std::nullopt);  // passed on after the data before it
    co_return;
  }
  stream->uplink_ended = true;
  co_await answer_virtual(stream);
  finish_if_done(stream);
}

void Connection::on_stream_reset(const Frame& frame) {
  bool retired = false;
  auto stream = find_stream(frame, retired);
  if (!stream) return;
  const auto code = protocol::parse_public_code(frame.payload());
  if (!code) return violation("STREAM_RESET with an invalid public code");
  debug(stream_name(stream->id) + ": reset by the client (" + std::string(protocol::public_error_code_name(*code)) +
        ")");
  // The target sees a reset too, so a cut-off upload never ends like a complete one.
  retire(stream, true);
}

// ----- QUIC-native streams ------------------------------------------------------------------

// Every further stream the client opens is a native stream: its first frame is its STREAM_OPEN,
// and the logical stream's frames both ways travel on it.
asio::awaitable<void> Connection::accept_native_streams(std::shared_ptr<Connection> self) {
  while (!self->stopped_) {
    auto id = co_await self->stream_.quic().accept_stream();
    if (!id || self->stopped_) co_return;
    asio::co_spawn(self->executor_, read_native_stream(self, *id), asio::detached);
  }
}

asio::awaitable<void> Connection::read_native_stream(std::shared_ptr<Connection> self, std::int64_t quic_id) {
  transport::QuicStream stream(self->stream_.shared_quic(), quic_id);
  std::optional<std::uint64_t> object_id;
  while (!self->stopped_) {
    auto frame = co_await protocol::async_read_frame(stream);
    if (self->stopped_) co_return;
    if (!frame) break;  // the client finished or reset the stream
    if (!object_id) {
      if (frame->type() != FrameType::StreamOpen) {
        co_return self->violation("native stream " + std::to_string(quic_id) + " begins with " +
                                  std::string(protocol::frame_type_label(frame->type())));
      }
      object_id = frame->object_id();
      self->native_streams_[*object_id] = quic_id;
    } else if (frame->object_id() != *object_id) {
      co_return self->violation("native stream " + std::to_string(quic_id) + " changed its object ID");
    }
    co_await self->dispatch(std::move(*frame));
  }
  if (!object_id) co_return;
  if (const auto live = self->streams_.find(*object_id); live != self->streams_.end()) self->retire(live->second);
  self->native_streams_.erase(*object_id);
  self->stream_.quic().finish_stream(quic_id);
}

std::optional<std::int64_t> Connection::native_stream_of(const Frame& frame) const {
  switch (frame.type()) {
    case FrameType::StreamOpened:
    case FrameType::StreamData:
    case FrameType::StreamAck:
    case FrameType::StreamFin:
    case FrameType::StreamReset: break;
    default: return std::nullopt;
  }
  const auto found = native_streams_.find(frame.object_id());
  if (found == native_streams_.end()) return std::nullopt;
  return found->second;
}

asio::awaitable<bool> Connection::send_native(std::int64_t quic_id, Frame frame) {
  std::vector<Frame> frames;
  if (frame.type() == FrameType::StreamOpened && options_.fault.kind == Fault::NativeDuplicateOpened) {
    frames.push_back(make_frame(FrameType::StreamOpened, frame.object_id(), 0));
  }
  if (frame.type() == FrameType::StreamOpened && options_.fault.kind == Fault::NativeWrongObjectId) {
    frames.push_back(make_frame(FrameType::StreamOpened, frame.object_id() + 2, 0));
  }
  frames.insert(frames.begin(), std::move(frame));
  transport::QuicStream stream(stream_.shared_quic(), quic_id);
  for (const auto& each : frames) {
    auto written = co_await protocol::async_write_frame(stream, each);
    if (!written || stopped_) co_return false;
  }
  co_return true;
}

}  // namespace zav::testserver
