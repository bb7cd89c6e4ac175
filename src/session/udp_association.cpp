#include "session/udp_association.h"

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "common/async.h"
#include "common/latch.h"
#include "common/task_strand.h"
#include "session/session_context.h"

namespace zav::session {

struct detail::UdpAssociationShared {
  // A child of the session token: cancelled when the session ends, by close() and when the handle
  // is dropped. Every wait of the association races it.
  StopToken closed;
  Latch finished;  // opens when the close task is done
  std::atomic<bool> closed_by_peer{false};
  std::atomic<bool> task_failed{false};
};

namespace {

// The association's table entry and route, released once: by the close task, or by the destructor
// when the open does not finish (rules 4 and 5 of common/async.h).
class Registration {
 public:
  Registration(std::shared_ptr<SessionContext> session, std::uint64_t id, UdpInboundQueue inbound,
               std::optional<RouteKey> route)
      : session_(std::move(session)), id_(id), inbound_(std::move(inbound)), route_(route) {}
  Registration(Registration&& other) noexcept
      : session_(std::move(other.session_)), id_(other.id_), inbound_(other.inbound_), route_(other.route_) {}
  Registration& operator=(Registration&&) = delete;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { release(); }

  std::uint64_t id() const { return id_; }

  // Removes the entry if it is still this association's, and the route; closing their queues
  // wakes a receive that waits.
  void release() {
    if (!session_) return;
    session_->associations.remove_if_same(id_, inbound_);
    inbound_.close();
    if (route_) session_->plane->remove_route(*route_);
    session_.reset();
  }

 private:
  std::shared_ptr<SessionContext> session_;
  std::uint64_t id_;
  UdpInboundQueue inbound_;
  std::optional<RouteKey> route_;
};

asio::awaitable<void> run_close_task(std::shared_ptr<SessionContext> session, Registration registration,
                                     std::uint64_t wire_epoch, std::shared_ptr<detail::UdpAssociationShared> shared) {
  co_await shared->closed.wait();
  registration.release();
  if (!session->stop.is_cancelled() && !shared->closed_by_peer.load()) {
    if (auto frame = build_frame(protocol::FrameType::UdpClose, registration.id(), wire_epoch)) {
      (void)co_await enqueue_frame(session->frames, std::move(*frame), session->settings.operation_timeout,
                                   session->stop);
    }
  }
}

}  // namespace

UdpAssociation::UdpAssociation(std::shared_ptr<SessionContext> session, std::uint64_t id, std::uint64_t wire_epoch,
                               bool dns, UdpInboundQueue inbound, std::optional<RouteReceiver> route,
                               std::shared_ptr<Shared> shared, ActiveGuard active)
    : session_(std::move(session)),
      id_(id),
      wire_epoch_(wire_epoch),
      dns_(dns),
      inbound_(std::move(inbound)),
      route_(std::move(route)),
      shared_(std::move(shared)),
      active_(std::move(active)) {}

UdpAssociation::~UdpAssociation() {
  if (shared_) shared_->closed.cancel();
}

namespace {

asio::awaitable<Result<void, ClientError>> ready(Result<void, ClientError> result) { co_return result; }

asio::awaitable<Result<void, ClientError>> queue_datagram(std::shared_ptr<SessionContext> session,
                                                          protocol::Frame frame, bool dns) {
  auto queued = co_await enqueue_frame(session->frames, std::move(frame), session->settings.operation_timeout,
                                       session->stop);
  if (queued && dns) session->stats->add(&SessionCounters::dns_messages);
  co_return queued;
}

asio::awaitable<Result<void, ClientError>> send_on_route(std::shared_ptr<SessionContext> session, std::uint64_t id,
                                                         std::uint64_t identity, protocol::PayloadBuffer payload,
                                                         bool dns) {
  const std::uint64_t length = payload.size();
  auto sent = co_await session->plane->send_datagram(id, identity, std::move(payload));
  if (!sent) co_return unexpected(datagram_client_error(sent.error()));
  session->stats->add(&SessionCounters::payload_bytes_sent, length);
  if (dns) session->stats->add(&SessionCounters::dns_messages);
  co_return Result<void, ClientError>{};
}

}  // namespace

// Not a coroutine: the checks happen at the call.
asio::awaitable<Result<void, ClientError>> UdpAssociation::send(protocol::PayloadBuffer payload) {
  if (shared_->closed.is_cancelled()) return ready(unexpected(ClientError::session_closed()));
  if (payload.size() > MAX_UDP_DATAGRAM_LEN) {
    return ready(unexpected(ClientError::limit_exceeded("UDP datagram exceeds the IPv4 payload ceiling")));
  }
  if (next_send_identity_ == std::numeric_limits<std::uint64_t>::max()) {
    return ready(unexpected(ClientError::limit_exceeded("UDP datagram identity space exhausted")));
  }
  const std::uint64_t identity = next_send_identity_++;
  if (route_) return send_on_route(session_, id_, identity, std::move(payload), dns_);
  auto frame = build_frame(protocol::FrameType::UdpDatagram, id_, identity, std::move(payload));
  if (!frame) return ready(unexpected(std::move(frame.error())));
  return queue_datagram(session_, std::move(*frame), dns_);
}

// Not a coroutine: the copy happens at the call, so the caller's bytes need not outlive the
// returned operation.
asio::awaitable<Result<void, ClientError>> UdpAssociation::send(std::span<const std::uint8_t> payload) {
  auto copy = protocol::copy_payload(payload);
  if (!copy) return ready(unexpected(ClientError::protocol(std::move(copy.error()))));
  return send(std::move(*copy));
}

std::optional<Result<protocol::PayloadBuffer, ClientError>> UdpAssociation::try_recv() {
  auto& stats = *session_->stats;
  for (;;) {
    if (shared_->closed.is_cancelled()) return unexpected(ClientError::session_closed());
    auto item = inbound_.try_pop();
    bool from_route = false;
    if (!item && route_) {
      // The server's close still arrives on the control stream; its datagrams on the route.
      if (auto routed = route_->queue.try_pop()) {
        if (routed->association_id != route_->key.association_id || routed->epoch != route_->key.epoch) {
          return unexpected(
              ClientError::invalid_handshake("QUIC DATAGRAM route delivered a mismatched association epoch"));
        }
        // The reassembler's bytes are a vector: the one copy on this path.
        item.emplace(UdpInboundItem{protocol::PayloadBuffer(routed->payload), routed->identity});
        from_route = true;
      }
    }
    if (!item) {
      if (inbound_.is_closed() || (route_ && route_->queue.is_closed())) return unexpected(ClientError::session_closed());
      return std::nullopt;
    }
    if (item->close_marker) {
      shared_->closed_by_peer.store(true);
      if (item->close_code) return unexpected(ClientError::peer_error(*item->close_code));
      return unexpected(ClientError::session_closed());
    }
    const auto losses_before = tracker_.inferred_losses();
    auto verdict = tracker_.track(item->identity);
    if (!verdict) return unexpected(std::move(verdict.error()));
    const auto losses_after = tracker_.inferred_losses();
    if (losses_after > losses_before) stats.add(&SessionCounters::udp_inferred_losses, losses_after - losses_before);
    if (losses_after < losses_before) stats.subtract(&SessionCounters::udp_inferred_losses, losses_before - losses_after);
    switch (*verdict) {
      case TrackVerdict::Duplicate: stats.add(&SessionCounters::udp_duplicates); continue;
      case TrackVerdict::Stale: stats.add(&SessionCounters::udp_stale); continue;
      case TrackVerdict::Deliver: break;
    }
    if (item->identity < tracker_.highest()) stats.add(&SessionCounters::udp_reorder_recoveries);
    // Framed datagrams were counted by the reader.
    if (from_route) stats.add(&SessionCounters::payload_bytes_received, item->payload.size());
    return std::move(item->payload);
  }
}

// The inbound queue, the route's queue and the close share one event: one wait, no race.
asio::awaitable<Result<protocol::PayloadBuffer, ClientError>> UdpAssociation::recv() {
  for (;;) {
    const auto seen = inbound_.readable().generation();
    if (auto received = try_recv()) co_return std::move(*received);
    co_await inbound_.readable().wait(seen);
  }
}

asio::awaitable<Result<void, ClientError>> UdpAssociation::close() {
  shared_->closed.cancel();
  const auto limit = session_->settings.operation_timeout;
  const auto doubled = limit > std::chrono::nanoseconds::max() / 2 ? std::chrono::nanoseconds::max() : limit * 2;
  const bool finished = co_await with_timeout(shared_->finished.wait(),
                                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(doubled));
  if (!finished) co_return unexpected(ClientError::timeout("UDP_CLOSE cleanup"));
  if (shared_->task_failed.load()) co_return unexpected(ClientError::task_join(ErrorSource("UDP close task failed")));
  co_return Result<void, ClientError>{};
}

asio::awaitable<Result<UdpAssociation, ClientError>> open_udp_association(std::shared_ptr<SessionContext> session,
                                                                          protocol::TargetAddress target,
                                                                          AsyncEvent readable) {
  const auto id = allocate_object_id(session->next_association_id);
  if (!id) co_return unexpected(ClientError::limit_exceeded("UDP association ID space exhausted"));
  if (session->stop.is_cancelled()) co_return unexpected(ClientError::session_closed());
  auto encoded = target.encode();
  if (!encoded) co_return unexpected(ClientError::target(std::move(encoded.error())));

  const std::uint64_t wire_epoch = session->udp_wire_epoch();
  const bool routed = session->plane && session->plane->datagrams();
  std::optional<RouteReceiver> route;
  if (routed) {
    if (*id == 0 || wire_epoch == 0) {
      co_return unexpected(ClientError::invalid_handshake("UDP association ID and epoch must be non-zero"));
    }
    auto registered = session->plane->register_route({*id, wire_epoch}, readable);
    if (!registered) co_return unexpected(datagram_client_error(registered.error()));
    route.emplace(std::move(*registered));
  }
  UdpInboundQueue inbound(session->settings.stream_event_capacity, std::move(readable));
  Registration registration(session, *id, inbound, route ? std::optional(route->key) : std::nullopt);
  if (auto inserted = session->associations.insert(*id, {inbound, wire_epoch, routed}); !inserted) {
    co_return unexpected(std::move(inserted.error()));
  }
  auto open = build_frame_with_copy(protocol::FrameType::UdpOpen, *id, wire_epoch, *encoded);
  if (!open) co_return unexpected(std::move(open.error()));
  if (auto queued = co_await enqueue_frame(session->frames, std::move(*open), session->settings.operation_timeout,
                                           session->stop);
      !queued) {
    co_return unexpected(std::move(queued.error()));
  }
  // A DATAGRAM may overtake UDP_OPEN on the control stream; the server has the association once it
  // answers a PING queued after it. Without that proof the session cannot carry datagrams: a fence
  // that fails ends it, unless it has ended already or the fence ended only because the opener
  // was cancelled.
  if (routed) {
    if (auto fenced = co_await run_control_fence(session->fences, session->frames, session->settings.operation_timeout,
                                                 session->stop);
        !fenced) {
      registration.release();
      const auto opener = co_await asio::this_coro::cancellation_state;
      if (!session->stop.is_cancelled() && opener.cancelled() == asio::cancellation_type::none) session->end_path();
      co_return unexpected(std::move(fenced.error()));
    }
  }

  session->stats->add(&SessionCounters::udp_associations_opened);
  ActiveGuard active(session->stats, &SessionCounters::udp_associations_active);
  auto shared = std::make_shared<detail::UdpAssociationShared>();
  shared->closed = session->stop.child();
  asio::co_spawn(make_task_strand(session->executor), run_close_task(session, std::move(registration), wire_epoch, shared),
                 [shared](std::exception_ptr failure) {
                   if (failure) shared->task_failed.store(true);
                   shared->finished.open();
                 });
  co_return UdpAssociation(session, *id, wire_epoch, target.port() == 53, inbound, std::move(route), shared,
                           std::move(active));
}

}  // namespace zav::session
