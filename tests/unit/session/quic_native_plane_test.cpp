/*
 * Checks the QUIC-native plane without a network: its configuration, the order of the checks at
 * creation, how its errors become client errors, and its registry of datagram routes. Creation and
 * error mapping are driven by tables of cases. The route tests build a client-side plane with
 * make_plane, register routes, deliver items and compare the returned verdicts with the counters
 * and with the byte budget that queued items hold.
 */
#include "session/quic_native_plane.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "streamless_connection.h"

namespace zav::session {
namespace {

using namespace std::chrono_literals;

// A connection that only knows its side; the plane's checks and registry never reach the network.
class SideOnlyConnection : public test::StreamlessConnection {
 public:
  explicit SideOnlyConnection(QuicRole side) : side_(side) {}
  QuicRole side() const override { return side_; }
  bool supports_datagrams() const override { return true; }
  asio::awaitable<std::optional<std::size_t>> max_datagram_payload() override { co_return 1200; }
  asio::awaitable<Result<bool, ErrorSource>> send_datagram(std::vector<std::uint8_t>,
                                                            std::chrono::steady_clock::time_point) override {
    co_return false;
  }
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, ErrorSource>> receive_datagram(
      std::chrono::steady_clock::time_point, StopToken) override {
    co_return unexpected(ErrorSource("closed"));
  }
  void close(std::uint64_t, std::string) override {}

 private:
  QuicRole side_;
};

constexpr Capabilities ALL = CAP_SESSION_GROUP_V1 | CAP_QUIC_NATIVE_STREAMS_V1 | CAP_QUIC_DATAGRAM_V1;

// Both stream timeouts come from stream_open_timeout and the write timeout from operation_timeout.
// The differing 7 s and 20 s would expose a swapped pair.
TEST(QuicNativeConfig, DefaultsFollowTheSessionSettings) {
  auto settings = TransportSettings::defaults();
  settings.stream_open_timeout = 7s;
  settings.operation_timeout = 20s;
  const auto config = QuicNativeConfig::from_settings(settings);
  EXPECT_EQ(config.native_stream_open_timeout, 7s);
  EXPECT_EQ(config.native_stream_answer_timeout, 7s);
  EXPECT_EQ(config.native_frame_write_timeout, 20s);
  EXPECT_EQ(config.datagram_send_timeout, 100ms);
  EXPECT_EQ(config.udp_route_queue_capacity, 64u);
  EXPECT_EQ(config.malformed_datagram_threshold, 32u);
  EXPECT_TRUE(config.validate());
}

// One call of QuicNativePlane::create. The connection is a client in each case, so a role of
// Server is the mismatch.
struct CreateCase {
  const char* name;
  std::function<void(QuicNativeConfig&)> change;
  Capabilities capabilities;
  QuicRole role;
  const char* failure;  // nullptr: the plane is created
};

class QuicNativePlaneCreate : public testing::TestWithParam<CreateCase> {};

// Each failure has the same kind, so only the text shows which check refused. Cases that break
// several rules at once therefore pin the order of the checks.
TEST_P(QuicNativePlaneCreate, ChecksInOrder) {
  QuicNativeConfig config;
  GetParam().change(config);
  auto connection = std::make_shared<SideOnlyConnection>(QuicRole::Client);
  const auto plane = QuicNativePlane::create(connection, config, GetParam().capabilities, GetParam().role);
  if (GetParam().failure == nullptr) {
    ASSERT_TRUE(plane) << plane.error().text;
    EXPECT_EQ((*plane)->capabilities(), GetParam().capabilities);
    return;
  }
  ASSERT_FALSE(plane);
  EXPECT_EQ(plane.error().kind, QuicNativeErrorKind::Inconsistent);
  EXPECT_EQ(plane.error().text, GetParam().failure);
}

// Expected texts are compared whole. For a missing capability the text is just the capability's
// name, or both names when either one would do.
constexpr const char* timeouts = "QUIC-native timeouts must be non-zero";
constexpr const char* capacity = "QUIC-native UDP route queue capacity is out of bounds";
constexpr const char* threshold = "QUIC-native malformed DATAGRAM threshold is out of bounds";
constexpr const char* group = "CAP_SESSION_GROUP_V1";
constexpr const char* native = "CAP_QUIC_NATIVE_STREAMS_V1 or CAP_QUIC_DATAGRAM_V1";
constexpr const char* role = "QUIC-native plane role does not match the QUIC connection side";
const auto unchanged = [](QuicNativeConfig&) {};

// The limits are tested from both sides: a capacity of 1024 and a threshold of 1 are accepted,
// while 0 and 1025 are refused for either. GroupBeforeNative lacks both kinds of capability and
// has the wrong role, and must report the session group first. NativeBeforeRole adds the group and
// so gets as far as the second check.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuicNativePlaneCreate,
    testing::Values(
        CreateCase{"Defaults", unchanged, ALL, QuicRole::Client, nullptr},
        CreateCase{"StreamsOnly", unchanged, CAP_SESSION_GROUP_V1 | CAP_QUIC_NATIVE_STREAMS_V1, QuicRole::Client,
                   nullptr},
        CreateCase{"DatagramOnly", unchanged, CAP_SESSION_GROUP_V1 | CAP_QUIC_DATAGRAM_V1, QuicRole::Client, nullptr},
        CreateCase{"ZeroOpen", [](auto& c) { c.native_stream_open_timeout = 0s; }, ALL, QuicRole::Client, timeouts},
        CreateCase{"ZeroAnswer", [](auto& c) { c.native_stream_answer_timeout = 0s; }, ALL, QuicRole::Client, timeouts},
        CreateCase{"ZeroWrite", [](auto& c) { c.native_frame_write_timeout = 0s; }, ALL, QuicRole::Client, timeouts},
        CreateCase{"ZeroSend", [](auto& c) { c.datagram_send_timeout = 0s; }, ALL, QuicRole::Client, timeouts},
        CreateCase{"CapacityZero", [](auto& c) { c.udp_route_queue_capacity = 0; }, ALL, QuicRole::Client, capacity},
        CreateCase{"CapacityMax", [](auto& c) { c.udp_route_queue_capacity = 1024; }, ALL, QuicRole::Client, nullptr},
        CreateCase{"CapacityOver", [](auto& c) { c.udp_route_queue_capacity = 1025; }, ALL, QuicRole::Client,
                   capacity},
        CreateCase{"ThresholdZero", [](auto& c) { c.malformed_datagram_threshold = 0; }, ALL, QuicRole::Client,
                   threshold},
        CreateCase{"ThresholdOne", [](auto& c) { c.malformed_datagram_threshold = 1; }, ALL, QuicRole::Client,
                   nullptr},
        CreateCase{"ThresholdOver", [](auto& c) { c.malformed_datagram_threshold = 1025; }, ALL, QuicRole::Client,
                   threshold},
        // The configuration is checked before the capabilities, and those before the role.
        CreateCase{"TimeoutBeforeCapability", [](auto& c) { c.datagram_send_timeout = 0s; }, 0, QuicRole::Server,
                   timeouts},
        CreateCase{"NoSessionGroup", unchanged, CAP_QUIC_NATIVE_STREAMS_V1 | CAP_QUIC_DATAGRAM_V1, QuicRole::Client,
                   group},
        CreateCase{"GroupBeforeNative", unchanged, 0, QuicRole::Server, group},
        CreateCase{"NeitherNative", unchanged, CAP_SESSION_GROUP_V1 | CAP_TCP_CONTINUITY_V1, QuicRole::Client, native},
        CreateCase{"NativeBeforeRole", unchanged, CAP_SESSION_GROUP_V1, QuicRole::Server, native},
        CreateCase{"WrongRole", unchanged, ALL, QuicRole::Server, role}),
    [](const auto& info) { return std::string(info.param.name); });

// One plane error and what it becomes on each path. The message pointers borrow from literals or
// namespace-level strings, which live as long as the program; c_str() of a temporary would dangle.
struct MappingCase {
  const char* name;
  QuicNativeError error;
  ClientErrorKind stream_kind;
  const char* stream_message;
  ClientErrorKind datagram_kind;
  const char* datagram_message;
};

class QuicNativeErrorMapping : public testing::TestWithParam<MappingCase> {};

// The same error goes through both mappings, because its meaning depends on who meets it:
// RouteLimit is an ordinary limit for datagrams but an invalid state for a stream worker.
TEST_P(QuicNativeErrorMapping, OntoClientErrors) {
  const auto stream = native_stream_client_error(GetParam().error);
  EXPECT_EQ(stream.kind(), GetParam().stream_kind) << stream;
  EXPECT_EQ(stream.message(), GetParam().stream_message);
  const auto datagram = datagram_client_error(GetParam().error);
  EXPECT_EQ(datagram.kind(), GetParam().datagram_kind) << datagram;
  EXPECT_EQ(datagram.message(), GetParam().datagram_message);
}

using K = QuicNativeErrorKind;
using C = ClientErrorKind;
// Fixed texts that replace the error's own detail: the StreamState case names a duplicate
// STREAM_OPENED, yet the client error shows only the general sentence.
constexpr const char* stream_state = "invalid handshake message: invalid QUIC-native logical stream state";
constexpr const char* datagram_plane = "invalid handshake message: authenticated QUIC DATAGRAM data plane is inconsistent";
constexpr const char* reached_stream = "invalid handshake message: QUIC-native datagram error reached a logical stream worker";

// Built through the ClientError factories, so these cases check which error is chosen and with
// what argument, not how ClientError words it.
const std::string timeout_message = ClientError::timeout("client stream open").message();
const std::string connection_message = ClientError::quic_connection(ErrorSource("x")).message();
const std::string admission_message = ClientError::udp_admission_unavailable().message();
const std::string unknown_message = ClientError::udp_delivery_unknown().message();
const std::string permits_message = ClientError::limit_exceeded("QUIC-native stream limit reached").message();
const std::string routes_message = ClientError::limit_exceeded("QUIC-native UDP route limit reached").message();
const std::string unrepresentable_message =
    ClientError::limit_exceeded("UDP datagram cannot be represented by the negotiated QUIC DATAGRAM transport")
        .message();
const std::string inconsistent_message =
    ClientError::invalid_configuration("QUIC-native stream configuration is inconsistent with authentication")
        .message();
const std::string codec_message = ClientError::protocol(protocol::FrameError(protocol::FrameError::UnknownMandatoryFrameType{0x7f})).message();

// Timeout, connection and codec errors map alike on both paths. Permits and StreamState become the
// inconsistent data plane error when a datagram caller meets them. The last five kinds belong to
// datagrams, and a stream worker that meets one reports reached_stream. Inconsistent is a
// configuration error for streams but a handshake error for datagrams.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuicNativeErrorMapping,
    testing::Values(
        MappingCase{"Inconsistent", QuicNativeError::of(K::Inconsistent, "CAP_SESSION_GROUP_V1"),
                    C::InvalidConfiguration, inconsistent_message.c_str(), C::InvalidHandshake, datagram_plane},
        MappingCase{"Timeout", QuicNativeError::of(K::Timeout, "client stream open"), C::Timeout,
                    timeout_message.c_str(), C::Timeout, timeout_message.c_str()},
        MappingCase{"Connection", QuicNativeError::connection(ErrorSource("x")), C::QuicConnection,
                    connection_message.c_str(), C::QuicConnection, connection_message.c_str()},
        MappingCase{"Permits", QuicNativeError::of(K::PermitsUnavailable), C::LimitExceeded, permits_message.c_str(),
                    C::InvalidHandshake, datagram_plane},
        MappingCase{"StreamState", QuicNativeError::of(K::StreamState, "duplicate QUIC-native STREAM_OPENED"),
                    C::InvalidHandshake, stream_state, C::InvalidHandshake, datagram_plane},
        MappingCase{"Codec", QuicNativeError::codec(protocol::FrameError(protocol::FrameError::UnknownMandatoryFrameType{0x7f})), C::Protocol,
                    codec_message.c_str(), C::Protocol, codec_message.c_str()},
        MappingCase{"DatagramInconsistent", QuicNativeError::of(K::DatagramInconsistent, "CAP_QUIC_DATAGRAM_V1"),
                    C::InvalidHandshake, reached_stream, C::InvalidHandshake, datagram_plane},
        MappingCase{"RouteLimit", QuicNativeError::of(K::RouteLimit), C::InvalidHandshake, reached_stream,
                    C::LimitExceeded, routes_message.c_str()},
        MappingCase{"Unrepresentable", QuicNativeError::of(K::Unrepresentable), C::InvalidHandshake, reached_stream,
                    C::LimitExceeded, unrepresentable_message.c_str()},
        MappingCase{"NothingQueued", QuicNativeError::of(K::NothingQueued), C::InvalidHandshake, reached_stream,
                    C::UdpAdmissionUnavailable, admission_message.c_str()},
        MappingCase{"PartialSend", QuicNativeError::of(K::PartialSend), C::InvalidHandshake, reached_stream,
                    C::UdpDeliveryUnknown, unknown_message.c_str()}),
    [](const auto& info) { return std::string(info.param.name); });

// The role matches the connection, so creation succeeds as long as the capabilities include the
// session group and a native one and the capacity lies in 1 to 1024.
std::shared_ptr<QuicNativePlane> make_plane(Capabilities capabilities, std::size_t queue_capacity = 64) {
  QuicNativeConfig config;
  config.udp_route_queue_capacity = queue_capacity;
  auto plane = QuicNativePlane::create(std::make_shared<SideOnlyConnection>(QuicRole::Client), config, capabilities,
                                       QuicRole::Client);
  EXPECT_TRUE(plane);
  return *plane;
}

TEST(QuicNativePlane, DatagramReceiveSideIsClaimedOnce) {
  auto plane = make_plane(ALL);
  EXPECT_TRUE(plane->claim_datagram_receiver());
  EXPECT_FALSE(plane->claim_datagram_receiver());
}

TEST(QuicNativeRoutes, RegistrationLimitsAndIds) {
  auto plane = make_plane(ALL);
  std::vector<RouteReceiver> routes;
  // Associations count up from 1 and so do the route IDs, so one checks the other. The receiver in
  // routes[n] belongs to association n + 1.
  for (std::uint64_t association = 1; association <= QUIC_NATIVE_MAX_ROUTES; ++association) {
    auto route = plane->register_route({association, 1});
    ASSERT_TRUE(route) << association;
    EXPECT_EQ(route->id, association);
    routes.push_back(std::move(*route));
  }
  const auto refused = plane->register_route({1000, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(datagram_client_error(refused.error()).message(),
            ClientError::limit_exceeded("QUIC-native UDP route limit reached").message());

  // The same key twice is an inconsistency, not a limit; a removed key can be registered again
  // and gets a new ID.
  plane->remove_route({5, 1});
  // Index 4 is association 5. Removal closes the queue inside the receiver that the test still
  // holds.
  EXPECT_TRUE(routes[4].queue.is_closed());
  // Removing association 5 left a free place, so this refusal cannot come from the limit; it is
  // the repeated key.
  const auto duplicate = plane->register_route({6, 1});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind, QuicNativeErrorKind::DatagramInconsistent);
  auto again = plane->register_route({5, 1});
  ASSERT_TRUE(again);
  // IDs 1 to QUIC_NATIVE_MAX_ROUTES are used up and neither refused registration took one, so the
  // next is one higher. The old ID 5 is not reused.
  EXPECT_EQ(again->id, QUIC_NATIVE_MAX_ROUTES + 1);
}

// Streams alone are enough to create a plane, so the missing datagram capability only shows when a
// route is registered.
TEST(QuicNativeRoutes, RegistrationNeedsTheDatagramCapability) {
  auto plane = make_plane(CAP_SESSION_GROUP_V1 | CAP_QUIC_NATIVE_STREAMS_V1);
  const auto route = plane->register_route({1, 1});
  ASSERT_FALSE(route);
  EXPECT_EQ(datagram_client_error(route.error()).message(), datagram_plane);
}

// Addresses the route key {association, 1}. The length matters because a queued item takes one
// permit per payload byte.
RouteItem item(std::uint64_t association, std::size_t length) {
  return RouteItem{std::vector<std::uint8_t>(length, 0x5a), association, 1, 7, {}};
}

// Five deliveries are made and each is counted once: two delivered, one refused by the full queue
// of two and two without a route.
TEST(QuicNativeRoutes, DeliveryDropsAndCountsWithoutWaiting) {
  using D = QuicNativePlane::Delivery;
  auto plane = make_plane(ALL, 2);
  auto registered = plane->register_route({1, 1});
  ASSERT_TRUE(registered);
  // Held in an optional so that the receiver, and the queue in it, can be destroyed at a chosen
  // point before the plane.
  std::optional<RouteReceiver> route(std::move(*registered));

  EXPECT_EQ(plane->deliver(item(9, 10)), D::NoRoute);
  EXPECT_EQ(plane->deliver(item(1, 100)), D::Delivered);
  EXPECT_EQ(plane->deliver(item(1, 100)), D::Delivered);
  EXPECT_EQ(plane->deliver(item(1, 100)), D::RouteFull);
  // A refused item's permits come back at once; a delivered one's when it is dropped.
  EXPECT_EQ(plane->datagram_budget().available(), QUIC_NATIVE_DATAGRAM_BYTE_BUDGET - 200);
  {
    // The inner scope ends the popped item's life, and with it the lease of 100 permits, before
    // the budget is read again.
    auto taken = route->queue.try_pop();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->payload.size(), 100u);
    EXPECT_EQ(taken->lease.permits(), 100u);
  }
  EXPECT_EQ(plane->datagram_budget().available(), QUIC_NATIVE_DATAGRAM_BYTE_BUDGET - 100);

  plane->remove_route({1, 1});
  EXPECT_EQ(plane->deliver(item(1, 10)), D::NoRoute);
  const auto& counters = plane->counters();
  EXPECT_EQ(counters.datagrams_delivered.load(), 2u);
  EXPECT_EQ(counters.dropped_route_full.load(), 1u);
  EXPECT_EQ(counters.dropped_without_route.load(), 2u);
  // Items still queued in a removed route return their permits when the queue goes.
  route.reset();
  // The second 100-byte item was never popped; its permits were the last ones missing.
  EXPECT_EQ(plane->datagram_budget().available(), QUIC_NATIVE_DATAGRAM_BYTE_BUDGET);
}

TEST(QuicNativeRoutes, RouteBudgetBoundsUndeliveredBytes) {
  using D = QuicNativePlane::Delivery;
  // With 1024 places the queue cannot be what refuses the fifth item.
  auto plane = make_plane(ALL, 1024);
  auto route = plane->register_route({1, 1});
  ASSERT_TRUE(route);
  // 262144 bytes per route: four datagrams of 65507 fit, the fifth does not.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(plane->deliver(item(1, 65507)), D::Delivered);
  // Four items hold 4 x 65507 = 262028 bytes, which leaves 116 of the 262144, far less than
  // another 65507.
  EXPECT_EQ(plane->deliver(item(1, 65507)), D::NoBudget);
  EXPECT_EQ(plane->counters().dropped_budget.load(), 1u);
  // Another route has a budget of its own.
  auto other = plane->register_route({2, 1});
  ASSERT_TRUE(other);
  // The first route still holds its four items, so the refusal above came from that route's budget
  // and not from the plane-wide one.
  EXPECT_EQ(plane->deliver(item(2, 65507)), D::Delivered);
}

// Plain unsigned addition would turn max - 1 + 5 into 3, and a full counter would seem to start
// again; the sum must stop at max.
TEST(QuicNativeCounters, SaturateInsteadOfWrapping) {
  std::atomic<std::uint64_t> counter{std::numeric_limits<std::uint64_t>::max() - 1};
  add_saturating(counter, 5);
  EXPECT_EQ(counter.load(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace zav::session
