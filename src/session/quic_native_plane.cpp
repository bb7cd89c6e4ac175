#include "session/quic_native_plane.h"

#include <algorithm>
#include <limits>

#include "protocol/udp_fragment.h"

namespace zav::session {

namespace {

bool is_datagram_kind(QuicNativeErrorKind kind) {
  switch (kind) {
    case QuicNativeErrorKind::DatagramInconsistent:
    case QuicNativeErrorKind::RouteLimit:
    case QuicNativeErrorKind::Unrepresentable:
    case QuicNativeErrorKind::NothingQueued:
    case QuicNativeErrorKind::PartialSend: return true;
    default: return false;
  }
}

ClientError connection_error(const QuicNativeError& error) {
  return ClientError::quic_connection(error.cause.value_or(ErrorSource("QUIC connection failed")));
}

ClientError codec_error(const QuicNativeError& error) {
  if (error.frame) return ClientError::protocol(*error.frame);
  return ClientError::invalid_handshake("invalid QUIC-native logical stream state");
}

}  // namespace

ClientError native_stream_client_error(const QuicNativeError& error) {
  if (is_datagram_kind(error.kind)) {
    return ClientError::invalid_handshake("QUIC-native datagram error reached a logical stream worker");
  }
  switch (error.kind) {
    case QuicNativeErrorKind::Inconsistent:
      return ClientError::invalid_configuration("QUIC-native stream configuration is inconsistent with authentication");
    case QuicNativeErrorKind::Timeout: return ClientError::timeout(error.text);
    case QuicNativeErrorKind::Connection: return connection_error(error);
    case QuicNativeErrorKind::PermitsUnavailable: return ClientError::limit_exceeded("QUIC-native stream limit reached");
    case QuicNativeErrorKind::Codec: return codec_error(error);
    default: return ClientError::invalid_handshake("invalid QUIC-native logical stream state");
  }
}

ClientError datagram_client_error(const QuicNativeError& error) {
  switch (error.kind) {
    case QuicNativeErrorKind::Timeout: return ClientError::timeout(error.text);
    case QuicNativeErrorKind::Connection: return connection_error(error);
    case QuicNativeErrorKind::PartialSend: return ClientError::udp_delivery_unknown();
    case QuicNativeErrorKind::NothingQueued: return ClientError::udp_admission_unavailable();
    case QuicNativeErrorKind::RouteLimit: return ClientError::limit_exceeded("QUIC-native UDP route limit reached");
    case QuicNativeErrorKind::Unrepresentable:
      return ClientError::limit_exceeded("UDP datagram cannot be represented by the negotiated QUIC DATAGRAM transport");
    case QuicNativeErrorKind::Codec:
      if (error.frame) return ClientError::protocol(*error.frame);
      break;
    default: break;
  }
  return ClientError::invalid_handshake("authenticated QUIC DATAGRAM data plane is inconsistent");
}

QuicNativeConfig QuicNativeConfig::from_settings(const TransportSettings& settings) {
  QuicNativeConfig config;
  config.native_stream_open_timeout = settings.stream_open_timeout;
  config.native_stream_answer_timeout = settings.stream_open_timeout;
  config.native_frame_write_timeout = settings.operation_timeout;
  return config;
}

Result<void, QuicNativeError> QuicNativeConfig::validate() const {
  using Kind = QuicNativeErrorKind;
  if (native_stream_open_timeout <= std::chrono::nanoseconds::zero() ||
      native_stream_answer_timeout <= std::chrono::nanoseconds::zero() ||
      native_frame_write_timeout <= std::chrono::nanoseconds::zero() ||
      datagram_send_timeout <= std::chrono::nanoseconds::zero()) {
    return unexpected(QuicNativeError::of(Kind::Inconsistent, "QUIC-native timeouts must be non-zero"));
  }
  if (udp_route_queue_capacity < 1 || udp_route_queue_capacity > 1024) {
    return unexpected(QuicNativeError::of(Kind::Inconsistent, "QUIC-native UDP route queue capacity is out of bounds"));
  }
  if (malformed_datagram_threshold < 1 || malformed_datagram_threshold > 1024) {
    return unexpected(
        QuicNativeError::of(Kind::Inconsistent, "QUIC-native malformed DATAGRAM threshold is out of bounds"));
  }
  return {};
}

bool PermitPool::try_acquire(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  if (count > available_) return false;
  available_ -= count;
  return true;
}

void PermitPool::release(std::uint64_t count) {
  {
    std::lock_guard lock(mutex_);
    available_ = std::min(total_, available_ + count);
  }
  released_.notify();
}

std::uint64_t PermitPool::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void add_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  auto current = counter.load(std::memory_order_relaxed);
  for (;;) {
    const auto next = amount > std::numeric_limits<std::uint64_t>::max() - current
                          ? std::numeric_limits<std::uint64_t>::max()
                          : current + amount;
    if (counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) return;
  }
}

BudgetLease& BudgetLease::operator=(BudgetLease&& other) noexcept {
  if (this != &other) {
    give_back();
    route_ = std::move(other.route_);
    plane_ = std::move(other.plane_);
    permits_ = std::exchange(other.permits_, 0);
  }
  return *this;
}

void BudgetLease::give_back() {
  if (permits_ == 0) return;
  if (route_) route_->release(permits_);
  if (plane_) plane_->release(permits_);
  permits_ = 0;
}

Result<RouteReceiver, QuicNativeError> QuicNativePlane::register_route(RouteKey key, AsyncEvent readable) {
  using Kind = QuicNativeErrorKind;
  if (!datagrams()) return unexpected(QuicNativeError::of(Kind::DatagramInconsistent, "CAP_QUIC_DATAGRAM_V1"));
  std::lock_guard lock(routes_mutex_);
  if (routes_.contains(key)) {
    return unexpected(QuicNativeError::of(Kind::DatagramInconsistent, "QUIC-native UDP route is already registered"));
  }
  if (routes_.size() >= QUIC_NATIVE_MAX_ROUTES) {
    return unexpected(QuicNativeError::of(Kind::RouteLimit, "QUIC-native UDP route limit reached"));
  }
  const auto id = ++last_route_id_;
  RouteQueue queue(config_.udp_route_queue_capacity, std::move(readable));
  routes_.emplace(key, Route{queue, std::make_shared<PermitPool>(QUIC_NATIVE_ROUTE_BYTE_BUDGET), id});
  return RouteReceiver{std::move(queue), key, id};
}

void QuicNativePlane::remove_route(RouteKey key) {
  std::optional<RouteQueue> queue;
  {
    std::lock_guard lock(routes_mutex_);
    const auto found = routes_.find(key);
    if (found == routes_.end()) return;
    queue.emplace(std::move(found->second.queue));
    routes_.erase(found);
  }
  queue->close();
}

std::size_t QuicNativePlane::route_count() const {
  std::lock_guard lock(routes_mutex_);
  return routes_.size();
}

QuicNativePlane::Delivery QuicNativePlane::deliver(RouteItem item) {
  std::optional<RouteQueue> queue;
  std::shared_ptr<PermitPool> route_budget;
  {
    std::lock_guard lock(routes_mutex_);
    const auto found = routes_.find(RouteKey{item.association_id, item.epoch});
    if (found != routes_.end()) {
      queue.emplace(found->second.queue);
      route_budget = found->second.budget;
    }
  }
  if (!queue) {
    add_saturating(counters_.dropped_without_route);
    return Delivery::NoRoute;
  }
  const std::uint64_t length = item.payload.size();
  if (!route_budget->try_acquire(length)) {
    add_saturating(counters_.dropped_budget);
    return Delivery::NoBudget;
  }
  if (!datagram_budget_->try_acquire(length)) {
    route_budget->release(length);
    add_saturating(counters_.dropped_budget);
    return Delivery::NoBudget;
  }
  item.lease = BudgetLease(std::move(route_budget), datagram_budget_, length);
  switch (queue->try_push(item)) {
    case PushStatus::Pushed: add_saturating(counters_.datagrams_delivered); return Delivery::Delivered;
    case PushStatus::Full: add_saturating(counters_.dropped_route_full); return Delivery::RouteFull;
    case PushStatus::Closed: break;
  }
  add_saturating(counters_.dropped_route_closed);
  return Delivery::RouteClosed;
}

asio::awaitable<Result<void, QuicNativeError>> QuicNativePlane::send_datagram(std::uint64_t association_id,
                                                                              std::uint64_t identity,
                                                                              protocol::PayloadBuffer payload) {
  using Kind = QuicNativeErrorKind;
  if (!datagrams()) co_return unexpected(QuicNativeError::of(Kind::DatagramInconsistent, "CAP_QUIC_DATAGRAM_V1"));
  const auto limit = co_await connection_->max_datagram_payload();
  if (!limit) {
    co_return unexpected(QuicNativeError::of(Kind::DatagramInconsistent, "peer QUIC DATAGRAM transport parameter"));
  }
  auto envelopes = protocol::encode_fragments(association_id, 1, identity, payload, *limit);
  if (!envelopes) co_return unexpected(QuicNativeError::of(Kind::Unrepresentable));
  const auto deadline =
      clock_.now() + std::chrono::duration_cast<zav::Clock::duration>(config_.datagram_send_timeout);
  std::size_t queued = 0;
  for (auto& envelope : *envelopes) {
    auto sent = co_await connection_->send_datagram(std::move(envelope), deadline);
    if (sent && *sent) {
      ++queued;
      continue;
    }
    if (queued > 0) co_return unexpected(QuicNativeError::of(Kind::PartialSend));
    if (!sent) co_return unexpected(QuicNativeError::connection(std::move(sent.error())));
    co_return unexpected(QuicNativeError::of(Kind::NothingQueued));
  }
  co_return Result<void, QuicNativeError>{};
}

Result<std::shared_ptr<QuicNativePlane>, QuicNativeError> QuicNativePlane::create(
    std::shared_ptr<QuicNativeConnection> connection, const QuicNativeConfig& config, Capabilities capabilities,
    QuicRole role, const zav::Clock& clock) {
  using Kind = QuicNativeErrorKind;
  if (auto valid = config.validate(); !valid) return unexpected(std::move(valid.error()));
  if ((capabilities & CAP_SESSION_GROUP_V1) == 0) {
    return unexpected(QuicNativeError::of(Kind::Inconsistent, "CAP_SESSION_GROUP_V1"));
  }
  if ((capabilities & (CAP_QUIC_NATIVE_STREAMS_V1 | CAP_QUIC_DATAGRAM_V1)) == 0) {
    return unexpected(QuicNativeError::of(Kind::Inconsistent, "CAP_QUIC_NATIVE_STREAMS_V1 or CAP_QUIC_DATAGRAM_V1"));
  }
  if (!connection || connection->side() != role) {
    return unexpected(
        QuicNativeError::of(Kind::Inconsistent, "QUIC-native plane role does not match the QUIC connection side"));
  }
  return std::shared_ptr<QuicNativePlane>(new QuicNativePlane(std::move(connection), config, capabilities, role, clock));
}

}  // namespace zav::session
