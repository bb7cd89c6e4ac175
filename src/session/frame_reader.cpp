#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <variant>
#include <vector>

#include "protocol/control.h"
#include "session/frame_input.h"
#include "session/operation_watchdog.h"
#include "session/session_tasks.h"

namespace zav::session {

namespace {

using namespace asio::experimental::awaitable_operators;
using protocol::Frame;
using protocol::FrameError;
using protocol::FrameIoOperation;
using protocol::FrameType;

constexpr const char* READ_LABEL = "frame read";
constexpr const char* DISPATCH_LABEL = "stream event dispatch";

ClientError violation(const char* text) { return ClientError::invalid_handshake(text); }

class Dispatcher {
 public:
  Dispatcher(SessionContext& session, FrameQueue control, OperationWatchdog& watchdog)
      : session_(session), control_(std::move(control)), watchdog_(watchdog) {}

  // Handles `frame` without suspending, which is every frame but a PING (its PONG may wait for room
  // in the control queue) and a stream event that finds its queue full. nullopt: the frame needs
  // finish().
  std::optional<Result<void, ClientError>> try_dispatch(Frame& frame) {
    switch (frame.type()) {
      case FrameType::ClientHello:
      case FrameType::ServerHello:
      case FrameType::Auth:
      case FrameType::SessionCreated:
      case FrameType::StreamOpen:
      case FrameType::UdpOpen:
        return unexpected(violation("unexpected frame in established client session"));
      case FrameType::Error: {
        auto code = protocol::parse_public_code(frame.payload());
        if (!code) return unexpected(violation("session ERROR public code is invalid"));
        return unexpected(ClientError::peer_error(*code));
      }
      case FrameType::Goaway:
        session_.stats->record_end(Clock::now());
        return Result<void, ClientError>{};
      case FrameType::StreamOpened:
        if (!frame.payload().empty()) return unexpected(violation("STREAM_OPENED payload must be empty"));
        return offer_event(frame.object_id(), StreamEvent::opened());
      case FrameType::StreamData: {
        const std::uint64_t length = frame.payload().size();
        auto events = split_stream_data(frame.offset(), std::move(frame).take_payload());
        if (!events) return unexpected(std::move(events.error()));
        Delivery delivery{frame.object_id(), std::move(*events), 0, length, std::nullopt};
        return offer(delivery);
      }
      case FrameType::StreamAck:
        if (!frame.payload().empty()) return unexpected(violation("STREAM_ACK payload must be empty"));
        return offer_event(frame.object_id(), StreamEvent::ack(frame.offset()));
      case FrameType::StreamFin:
        if (!frame.payload().empty()) return unexpected(violation("STREAM_FIN payload must be empty"));
        return offer_event(frame.object_id(), StreamEvent::fin(frame.offset()));
      case FrameType::StreamReset: {
        auto code = protocol::parse_public_code(frame.payload());
        if (!code) return unexpected(violation("STREAM_RESET public code is invalid"));
        return offer_event(frame.object_id(), StreamEvent::reset(*code));
      }
      case FrameType::TcpContinuity:
        return on_continuity(frame);
      case FrameType::UdpDatagram:
        return on_udp_datagram(std::move(frame));
      case FrameType::UdpClose: {
        auto code = protocol::parse_udp_close_payload(frame.payload());
        if (!code) return unexpected(violation("UDP_CLOSE public code is invalid"));
        on_udp_close(frame.object_id(), frame.offset(), *code);
        return Result<void, ClientError>{};
      }
      case FrameType::Ping:
        return std::nullopt;
      case FrameType::Pong:
        if (!session_.fences.answer(frame.payload())) session_.stats->on_pong(frame.payload(), Clock::now());
        return Result<void, ClientError>{};
    }
    // Unknown optional frames never reach dispatch; the codec rejects unknown mandatory ones.
    return unexpected(violation("unexpected frame in established client session"));
  }

  // The waiting part of a frame try_dispatch() could not finish.
  asio::awaitable<Result<void, ClientError>> finish(Frame frame) {
    if (!blocked_) {
      auto pong = build_frame(FrameType::Pong, 0, 0, std::move(frame).take_payload());
      if (!pong) co_return unexpected(std::move(pong.error()));
      co_return co_await enqueue_frame(control_, std::move(*pong), session_.settings.operation_timeout, session_.stop);
    }
    for (;;) {
      auto delivery = std::move(*blocked_);
      blocked_.reset();
      auto& event = delivery.events[delivery.next];
      watchdog_.begin(DISPATCH_LABEL);
      const auto status = co_await push_when_space(*delivery.full_queue, event);
      watchdog_.end();
      if (status != PushStatus::Pushed) {
        if (auto late = session_.streams.deliver_after_close(delivery.id, event, *delivery.full_queue); !late) {
          co_return late;
        }
      }
      delivery.next += 1;
      delivery.full_queue.reset();
      if (auto offered = offer(delivery)) co_return std::move(*offered);
    }
  }

 private:
  // The events of one frame for one stream, delivered in order; a STREAM_DATA counts as received
  // once all of its events are delivered.
  struct Delivery {
    std::uint64_t id;
    FrameEvents events;
    std::size_t next;
    std::uint64_t data_length;  // 0 for the other frames
    std::optional<StreamEventQueue> full_queue;  // the queue events[next] waits for
  };

  std::optional<Result<void, ClientError>> offer_event(std::uint64_t id, StreamEvent event) {
    Delivery delivery{id, {}, 0, 0, std::nullopt};
    delivery.events.push_back(std::move(event));
    return offer(delivery);
  }

  // Delivers the events from `next` on; on a full queue the rest moves to blocked_ for finish()
  // (nullopt).
  std::optional<Result<void, ClientError>> offer(Delivery& delivery) {
    for (; delivery.next < delivery.events.size(); ++delivery.next) {
      auto& event = delivery.events[delivery.next];
      auto route = session_.streams.route(delivery.id, event);
      if (!route) return unexpected(std::move(route.error()));
      auto* target = std::get_if<StreamTable::Deliver>(&*route);
      if (!target) continue;
      if (session_.stop.is_cancelled()) continue;  // the reader ends at its next step
      switch (target->queue.try_push(event)) {
        case PushStatus::Pushed: break;
        case PushStatus::Full:
          delivery.full_queue.emplace(std::move(target->queue));
          blocked_.emplace(std::move(delivery));
          return std::nullopt;
        case PushStatus::Closed:
          if (auto late = session_.streams.deliver_after_close(delivery.id, event, target->queue); !late) return late;
          break;
      }
    }
    if (delivery.data_length > 0) {
      session_.stats->add(&SessionCounters::payload_bytes_received, delivery.data_length);
      session_.stats->add(&SessionCounters::frames_received);
    }
    return Result<void, ClientError>{};
  }

  // The client opens no continuity streams, so a valid continuity frame has no registration to go
  // to and is dropped; an invalid envelope still ends the session.
  Result<void, ClientError> on_continuity(const Frame& frame) {
    if (!session_.tcp_continuity()) return unexpected(violation("unnegotiated TCP continuity"));
    auto envelope = protocol::decode_continuity(frame);
    if (!envelope) return unexpected(ClientError::protocol(std::move(envelope.error())));
    return {};
  }

  Result<void, ClientError> on_udp_datagram(Frame frame) {
    auto& stats = *session_.stats;
    auto entry = session_.associations.find(frame.object_id());
    if (!entry) {
      stats.add(&SessionCounters::inbound_datagrams_without_association);
      return {};
    }
    if (entry->quic_route) {
      return unexpected(violation("control UDP_DATAGRAM received for a QUIC DATAGRAM association"));
    }
    const std::uint64_t length = frame.payload().size();
    if (length > MAX_UDP_DATAGRAM_LEN) {
      stats.add(&SessionCounters::inbound_datagrams_dropped);
      return {};
    }
    UdpInboundItem item{std::move(frame).take_payload(), frame.offset()};
    switch (entry->inbound.try_push(item)) {
      case PushStatus::Pushed:
        stats.add(&SessionCounters::payload_bytes_received, length);
        stats.add(&SessionCounters::frames_received);
        break;
      case PushStatus::Full:
        stats.add(&SessionCounters::inbound_datagrams_dropped);
        break;
      case PushStatus::Closed:
        session_.associations.remove_if_same(frame.object_id(), entry->inbound);
        stats.add(&SessionCounters::inbound_datagrams_without_association);
        break;
    }
    return {};
  }

  void on_udp_close(std::uint64_t id, std::uint64_t epoch, std::optional<protocol::PublicErrorCode> code) {
    auto entry = session_.associations.take_if_epoch(id, epoch);
    if (!entry) {
      session_.stats->add(&SessionCounters::inbound_datagrams_without_association);
      return;
    }
    UdpInboundItem marker{{}, 0, true, code};
    if (entry->inbound.try_push(marker) != PushStatus::Pushed) {
      session_.stats->add(&SessionCounters::inbound_datagrams_dropped);
    }
  }

  SessionContext& session_;
  FrameQueue control_;
  OperationWatchdog& watchdog_;
  std::optional<Delivery> blocked_;
};

}  // namespace

namespace {

// Every frame must arrive, and every wait for room in a stream's event queue end, within the
// operation time-out (the watchdog).
asio::awaitable<Result<void, ClientError>> read_and_dispatch(SessionContext& session, ByteStreamReader& reader,
                                                             FrameQueue control, OperationWatchdog& watchdog) {
  FrameInput input(reader);
  Dispatcher dispatcher(session, std::move(control), watchdog);
  for (;;) {
    // Frames already buffered are not dispatched once the session is cancelled.
    if (session.stop.is_cancelled()) co_return Result<void, ClientError>{};
    auto frame = input.take_buffered();
    if (!frame) {
      watchdog.begin(READ_LABEL);
      auto next = co_await input.next();
      watchdog.end();
      if (!next) {
        frame.emplace(unexpected(std::move(next.error())));
      } else if (*next) {
        frame.emplace(std::move(**next));
      } else {
        co_return Result<void, ClientError>{};
      }
    }
    if (!*frame) {
      if (session.stop.is_cancelled()) co_return Result<void, ClientError>{};
      co_return unexpected(std::move(frame->error()));
    }
    auto dispatched = dispatcher.try_dispatch(**frame);
    if (!dispatched) dispatched = co_await dispatcher.finish(std::move(**frame));
    if (!*dispatched) {
      if (session.stop.is_cancelled() && dispatched->error().kind() == ClientErrorKind::SessionClosed) {
        co_return Result<void, ClientError>{};
      }
      co_return std::move(*dispatched);
    }
  }
}

}  // namespace

asio::awaitable<Result<void, ClientError>> run_frame_reader(SessionContext& session, ByteStreamReader& reader,
                                                            FrameQueue control) {
  OperationWatchdog watchdog(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(session.settings.operation_timeout));
  auto outcome = co_await (read_and_dispatch(session, reader, std::move(control), watchdog) || session.stop.wait() ||
                           watchdog.watch());
  switch (outcome.index()) {
    case 0: co_return std::move(std::get<0>(outcome));
    case 1: co_return Result<void, ClientError>{};
    default: co_return unexpected(ClientError::timeout(watchdog.expired_label()));
  }
}

}  // namespace zav::session
