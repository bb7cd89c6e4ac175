#pragma once
// The QUIC-native data plane of one QUIC connection: when the server agrees, each logical stream
// runs on a QUIC stream of its own and UDP datagrams travel in QUIC DATAGRAM frames. The plane
// holds the negotiated options, the limits (stream permits, route registry, byte budgets) and the
// counters; the session, its streams and its associations consult it when it is present.
//
// The plane is independent of the QUIC library: it reaches the connection through
// QuicNativeConnection, which the QUIC transport implements.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async_event.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/result.h"
#include "common/stop_token.h"
#include "protocol/frame.h"
#include "session/auth.h"
#include "session/bounded_queue.h"
#include "session/byte_stream.h"
#include "session/client_error.h"
#include "session/transport_settings.h"

namespace zav::session {

inline constexpr std::size_t QUIC_NATIVE_STREAM_PERMITS = 64;
inline constexpr std::size_t QUIC_NATIVE_MAX_ROUTES = 256;
inline constexpr std::uint64_t QUIC_NATIVE_ROUTE_BYTE_BUDGET = 262144;
inline constexpr std::uint64_t QUIC_NATIVE_DATAGRAM_BYTE_BUDGET = 16777216;
inline constexpr std::uint64_t QUIC_MALFORMED_DATAGRAM_CLOSE_CODE = 257;
inline constexpr std::string_view QUIC_MALFORMED_DATAGRAM_CLOSE_REASON = "ZAV malformed DATAGRAM threshold";

// The plane's own failures. The text is the detail (a check's message or a time-out's label);
// how a kind reaches callers as a ClientError depends on the path (stream or datagram), below.
enum class QuicNativeErrorKind : std::uint8_t {
  Inconsistent,        // configuration or capability inconsistent with the authentication
  Timeout,             // text: the operation label
  Connection,          // the QUIC connection failed; cause: its error
  PermitsUnavailable,  // the native stream permits are closed
  StreamState,         // a preface or stream-state violation
  Codec,               // a frame codec error
  // DATAGRAM kinds
  DatagramInconsistent,  // the DATAGRAM plane's own checks
  RouteLimit,
  Unrepresentable,
  NothingQueued,
  PartialSend,
};

struct QuicNativeError {
  QuicNativeErrorKind kind;
  std::string text;
  std::optional<ErrorSource> cause;
  std::optional<protocol::FrameError> frame;

  static QuicNativeError of(QuicNativeErrorKind kind, std::string text = {}) { return {kind, std::move(text), {}, {}}; }
  static QuicNativeError connection(ErrorSource cause) {
    return {QuicNativeErrorKind::Connection, {}, std::move(cause), {}};
  }
  static QuicNativeError codec(protocol::FrameError error) {
    return {QuicNativeErrorKind::Codec, {}, {}, std::move(error)};
  }
};

// How a native stream reports a plane error, and how the DATAGRAM path does.
ClientError native_stream_client_error(const QuicNativeError& error);
ClientError datagram_client_error(const QuicNativeError& error);

struct QuicNativeConfig {
  std::chrono::nanoseconds native_stream_open_timeout = std::chrono::seconds(15);
  // A further bound on a native stream's opening, after its preface was written: the wait for the
  // peer's STREAM_OPENED ends at the earlier of this and the session's stream_open_timeout.
  std::chrono::nanoseconds native_stream_answer_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds native_frame_write_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds datagram_send_timeout = std::chrono::milliseconds(100);
  std::size_t udp_route_queue_capacity = 64;
  std::uint32_t malformed_datagram_threshold = 32;

  // The defaults, with the stream time-outs taken from the session's settings.
  static QuicNativeConfig from_settings(const TransportSettings& settings);
  // The first failing check as an Inconsistent error with its text.
  [[nodiscard]] Result<void, QuicNativeError> validate() const;
};

enum class QuicRole : std::uint8_t { Client, Server };

// What the plane needs of the QUIC connection. Every member may be called from any thread; the
// implementation moves the work to where the QUIC library runs. A caller's own cancellation does
// not reach that work (it runs on another executor), so every wait is bounded inside the call, by
// its deadline and its stop: a caller that races a call still waits for it to end. The deadlines
// are on the plane's clock (the steady clock outside tests).
class QuicNativeConnection {
 public:
  virtual ~QuicNativeConnection() = default;

  virtual QuicRole side() const = 0;
  virtual bool supports_datagrams() const = 0;
  // The largest DATAGRAM payload that can be sent now on the current path; nullopt while the peer
  // accepts none.
  virtual asio::awaitable<std::optional<std::size_t>> max_datagram_payload() = 0;
  // Queues one DATAGRAM, waiting at most until `deadline` for room in the bounded send queue.
  // False when it was not queued in time.
  virtual asio::awaitable<Result<bool, ErrorSource>> send_datagram(std::vector<std::uint8_t> payload,
                                                                    std::chrono::steady_clock::time_point deadline) = 0;
  // The next received DATAGRAM, or nullopt when none came before `deadline` or `stop`. No received
  // DATAGRAM is lost to the deadline.
  virtual asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, ErrorSource>> receive_datagram(
      std::chrono::steady_clock::time_point deadline, StopToken stop) = 0;
  // Closes the whole connection with an application error code.
  virtual void close(std::uint64_t code, std::string reason) = 0;

  // A new bidirectional stream; waits while the peer allows none. nullopt when none came before
  // `deadline` or `stop`.
  virtual asio::awaitable<Result<std::optional<std::int64_t>, ErrorSource>> open_stream(
      std::chrono::steady_clock::time_point deadline, StopToken stop) = 0;
  // Waits for the stream's next bytes; ends when the peer ends the stream, when we reset it, or
  // with the connection.
  virtual asio::awaitable<IoResult> read_some(std::int64_t stream, std::span<std::uint8_t> out) = 0;
  // Writes all of `bytes`, waiting for send credit until `deadline` (then timed_out) or `stop` (then
  // operation_aborted). After such an end a part of the bytes may have been queued.
  virtual asio::awaitable<IoResult> write(std::int64_t stream, std::vector<std::uint8_t> bytes,
                                          std::chrono::steady_clock::time_point deadline, StopToken stop) = 0;
  // Ends our side after what was written (a normal end).
  virtual void finish_stream(std::int64_t stream) = 0;
  // Abandons both directions with an application error code (a failure).
  virtual void reset_stream(std::int64_t stream, std::uint64_t code) = 0;
};

// A counting semaphore: taken without waiting, or (one permit) waiting for a release.
class PermitPool {
 public:
  explicit PermitPool(std::uint64_t permits) : available_(permits), total_(permits) {}
  bool try_acquire(std::uint64_t count);
  void release(std::uint64_t count);
  std::uint64_t available() const;
  std::uint64_t total() const { return total_; }
  // Notified by every release.
  AsyncEvent& released() { return released_; }

 private:
  AsyncEvent released_;
  mutable std::mutex mutex_;
  std::uint64_t available_;
  const std::uint64_t total_;
};

// One permit of a pool, returned when the lease goes. Clean-up written after a co_await is
// skipped when the coroutine is cancelled (the next co_await throws); a destructor is not. The
// pool outlives the lease.
class PermitLease {
 public:
  PermitLease() = default;
  // One permit taken without waiting; an empty lease when none is free.
  static PermitLease try_take(PermitPool& pool) { return pool.try_acquire(1) ? PermitLease(pool) : PermitLease(); }
  PermitLease(PermitLease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
  PermitLease& operator=(PermitLease&& other) noexcept {
    if (this != &other) {
      release();
      pool_ = std::exchange(other.pool_, nullptr);
    }
    return *this;
  }
  ~PermitLease() { release(); }
  explicit operator bool() const { return pool_ != nullptr; }
  void release() {
    if (auto* pool = std::exchange(pool_, nullptr)) pool->release(1);
  }

 private:
  explicit PermitLease(PermitPool& pool) : pool_(&pool) {}
  PermitPool* pool_ = nullptr;
};

struct QuicNativeCounters {
  std::atomic<std::uint64_t> datagrams_received{0};
  std::atomic<std::uint64_t> malformed_datagrams{0};
  std::atomic<std::uint64_t> rejected_fragments{0};
  std::atomic<std::uint64_t> malformed_threshold_closes{0};
  std::atomic<std::uint64_t> reassemblies_expired{0};
  std::atomic<std::uint64_t> datagrams_delivered{0};
  std::atomic<std::uint64_t> dropped_route_full{0};
  std::atomic<std::uint64_t> dropped_route_closed{0};
  std::atomic<std::uint64_t> dropped_budget{0};
  std::atomic<std::uint64_t> dropped_without_route{0};
};

// Adds without wrapping.
void add_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1);

// Byte-budget permits held by one undelivered datagram, returned to both pools when it is dropped.
class BudgetLease {
 public:
  BudgetLease() = default;
  BudgetLease(std::shared_ptr<PermitPool> route, std::shared_ptr<PermitPool> plane, std::uint64_t permits)
      : route_(std::move(route)), plane_(std::move(plane)), permits_(permits) {}
  BudgetLease(BudgetLease&& other) noexcept { *this = std::move(other); }
  BudgetLease& operator=(BudgetLease&& other) noexcept;
  ~BudgetLease() { give_back(); }
  std::uint64_t permits() const { return permits_; }

 private:
  void give_back();
  std::shared_ptr<PermitPool> route_;
  std::shared_ptr<PermitPool> plane_;
  std::uint64_t permits_ = 0;
};

// A reassembled datagram on its way to its association.
struct RouteItem {
  std::vector<std::uint8_t> payload;
  std::uint64_t association_id = 0;
  std::uint64_t epoch = 0;
  std::uint64_t identity = 0;
  BudgetLease lease;
};

using RouteQueue = BoundedQueue<RouteItem>;

struct RouteKey {
  std::uint64_t association_id = 0;
  std::uint64_t epoch = 0;
  friend auto operator<=>(const RouteKey&, const RouteKey&) = default;
};

// What an association keeps of its route: the queue's receiving side, the key and the route ID.
struct RouteReceiver {
  RouteQueue queue;
  RouteKey key;
  std::uint64_t id = 0;
};

class QuicNativePlane {
 public:
  // Checks, in order: the configuration; CAP_SESSION_GROUP_V1 selected; native streams or
  // DATAGRAM selected; `role` is the connection's own side. Each failure is Inconsistent with its
  // text. The deadlines the plane and its streams hand the connection are on `clock`, which
  // outlives the plane.
  static Result<std::shared_ptr<QuicNativePlane>, QuicNativeError> create(
      std::shared_ptr<QuicNativeConnection> connection, const QuicNativeConfig& config, Capabilities capabilities,
      QuicRole role, const zav::Clock& clock = steady_clock());

  const QuicNativeConfig& config() const { return config_; }
  const zav::Clock& clock() const { return clock_; }
  Capabilities capabilities() const { return capabilities_; }
  bool native_streams() const { return (capabilities_ & CAP_QUIC_NATIVE_STREAMS_V1) != 0; }
  bool datagrams() const { return (capabilities_ & CAP_QUIC_DATAGRAM_V1) != 0; }
  bool tcp_continuity() const { return (capabilities_ & CAP_TCP_CONTINUITY_V1) != 0; }
  QuicRole role() const { return role_; }
  QuicNativeConnection& connection() const { return *connection_; }
  const std::shared_ptr<QuicNativeConnection>& shared_connection() const { return connection_; }

  // The DATAGRAM receive side can be claimed once; later claims return false.
  bool claim_datagram_receiver() { return !datagram_receiver_claimed_.exchange(true); }

  // Fails without CAP_QUIC_DATAGRAM_V1 or for a key already registered (DatagramInconsistent),
  // and with QUIC_NATIVE_MAX_ROUTES routes registered (RouteLimit). The route's queue notifies
  // `readable` (by default an event of its own).
  Result<RouteReceiver, QuicNativeError> register_route(RouteKey key, AsyncEvent readable = AsyncEvent());
  // Closes the route's queue and forgets it; unknown keys are ignored.
  void remove_route(RouteKey key);
  std::size_t route_count() const;

  // Cuts one datagram into fragment envelopes that fit the connection's current DATAGRAM size and
  // queues them all within datagram_send_timeout, counted from the first (epoch 1).
  asio::awaitable<Result<void, QuicNativeError>> send_datagram(std::uint64_t association_id, std::uint64_t identity,
                                                               protocol::PayloadBuffer payload);

  enum class Delivery : std::uint8_t { Delivered, NoRoute, NoBudget, RouteFull, RouteClosed };
  // Hands a reassembled datagram to its route without waiting, taking byte-budget permits from
  // the route and the plane for its length; every outcome but Delivered is counted as a drop.
  Delivery deliver(RouteItem item);

  PermitPool& stream_permits() { return stream_permits_; }
  PermitPool& datagram_budget() { return *datagram_budget_; }
  QuicNativeCounters& counters() { return counters_; }
  const QuicNativeCounters& counters() const { return counters_; }

 private:
  QuicNativePlane(std::shared_ptr<QuicNativeConnection> connection, const QuicNativeConfig& config,
                  Capabilities capabilities, QuicRole role, const zav::Clock& clock)
      : config_(config), clock_(clock), connection_(std::move(connection)), capabilities_(capabilities), role_(role) {}

  const QuicNativeConfig config_;
  const zav::Clock& clock_;
  const std::shared_ptr<QuicNativeConnection> connection_;
  const Capabilities capabilities_;
  const QuicRole role_;
  std::atomic<bool> datagram_receiver_claimed_{false};
  PermitPool stream_permits_{QUIC_NATIVE_STREAM_PERMITS};
  const std::shared_ptr<PermitPool> datagram_budget_ =
      std::make_shared<PermitPool>(QUIC_NATIVE_DATAGRAM_BYTE_BUDGET);
  QuicNativeCounters counters_;

  struct Route {
    RouteQueue queue;
    std::shared_ptr<PermitPool> budget;
    std::uint64_t id;
  };
  mutable std::mutex routes_mutex_;
  std::map<RouteKey, Route> routes_;
  std::uint64_t last_route_id_ = 0;
};

}  // namespace zav::session
