// UDP associations over the QUIC DATAGRAM data plane: the route and control fence at open, datagrams
// cut into fragment envelopes and reassembled, the reader's drops and its malformed threshold. The
// QUIC connection is a fake that records what was sent and delivers what the test injects.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <deque>

#include "protocol/udp_fragment.h"
#include "session/quic_native_plane.h"
#include "session/session_context.h"
#include "session_harness.h"
#include "streamless_connection.h"

namespace zav::session {
namespace {

using namespace test;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class FakeDatagramConnection : public StreamlessConnection {
 public:
  QuicRole side() const override { return QuicRole::Client; }
  bool supports_datagrams() const override { return true; }
  asio::awaitable<std::optional<std::size_t>> max_datagram_payload() override { co_return max_payload; }
  asio::awaitable<Result<bool, ErrorSource>> send_datagram(std::vector<std::uint8_t> payload,
                                                            std::chrono::steady_clock::time_point) override {
    if (closed) co_return unexpected(ErrorSource("closed"));
    if (accepted_sends == 0) co_return false;
    --accepted_sends;
    sent.push_back(std::move(payload));
    co_return true;
  }
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, ErrorSource>> receive_datagram(
      std::chrono::steady_clock::time_point deadline, StopToken stop) override {
    for (;;) {
      const auto seen = arrived.generation();
      if (!inbound.empty()) {
        auto payload = std::move(inbound.front());
        inbound.pop_front();
        co_return std::optional(std::move(payload));
      }
      if (closed) co_return unexpected(ErrorSource("closed"));
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || stop.is_cancelled()) co_return std::nullopt;
      (void)co_await until_stopped(with_timeout(arrived.wait(seen), deadline - now), stop);
    }
  }
  void close(std::uint64_t code, std::string reason) override {
    closed = std::pair{code, std::move(reason)};
    arrived.notify();
  }

  void inject(std::vector<std::uint8_t> envelope) {
    inbound.push_back(std::move(envelope));
    arrived.notify();
  }

  std::size_t max_payload = 1200;
  std::size_t accepted_sends = std::numeric_limits<std::size_t>::max();
  std::vector<std::vector<std::uint8_t>> sent;
  std::deque<std::vector<std::uint8_t>> inbound;
  AsyncEvent arrived;
  std::optional<std::pair<std::uint64_t, std::string>> closed;
};

constexpr Capabilities DATAGRAMS = CAP_SESSION_GROUP_V1 | CAP_QUIC_DATAGRAM_V1;

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 251);
  return bytes;
}

using Opened = std::optional<Result<UdpAssociation, ClientError>>;

asio::awaitable<void> open_into(std::shared_ptr<ClientSession> session, Opened* out) {
  out->emplace(co_await session->open_udp_association(protocol::TargetAddress::ipv4({10, 0, 0, 1}, 9000)));
}

asio::awaitable<void> close_session(std::shared_ptr<ClientSession> session) { (void)co_await session->close(); }

// Reads frames until the stream ends or stays silent for half a second.
asio::awaitable<void> drain_frames(DuplexPipeEnd& server) {
  for (;;) {
    auto got = co_await with_timeout(protocol::async_read_frame(server), 500ms);
    if (!got || !*got) co_return;
  }
}

class QuicDatagramSession : public SessionHarness {
 protected:
  void start_plane(QuicNativeConfig config = {}, TransportSettings settings = quick_settings()) {
    connection_ = std::make_shared<FakeDatagramConnection>();
    auto plane = QuicNativePlane::create(connection_, config, DATAGRAMS, QuicRole::Client);
    ASSERT_TRUE(plane);
    plane_ = *plane;
    start(settings, DATAGRAMS, 256 * 1024, plane_);
  }

  // Reads the UDP_OPEN and the control fence's PING that follows it.
  Frame read_open_and_fence() {
    const auto open = read_frame_now();
    EXPECT_EQ(open.type(), FrameType::UdpOpen);
    EXPECT_EQ(open.offset(), 1u);  // epoch 1 with session groups
    auto fence = read_frame_now(false);
    EXPECT_EQ(fence.type(), FrameType::Ping);
    return fence;
  }

  // Opens an association, answering its UDP_OPEN's control fence as the server does.
  UdpAssociation open_association() {
    Opened opened;
    const auto opening = spawn(open_into(session_, &opened));
    const auto fence = read_open_and_fence();
    server_send(frame(FrameType::Pong, 0, 0, std::vector<std::uint8_t>(fence.payload().begin(), fence.payload().end())));
    drive_until([&] { return opened.has_value(); });
    if (!opened || !*opened) throw std::runtime_error("association did not open");
    return std::move(**opened);
  }

  void inject_datagram(std::uint64_t association, std::uint64_t identity, const std::vector<std::uint8_t>& bytes,
                       bool reversed = false) {
    auto envelopes = protocol::encode_fragments(association, 1, identity, bytes, connection_->max_payload);
    ASSERT_TRUE(envelopes);
    if (reversed) std::reverse(envelopes->begin(), envelopes->end());
    for (auto& envelope : *envelopes) connection_->inject(std::move(envelope));
  }

  std::shared_ptr<FakeDatagramConnection> connection_;
  std::shared_ptr<QuicNativePlane> plane_;
};

TEST_F(QuicDatagramSession, LargeDatagramsTravelAsFragmentsAndArriveWhole) {
  start_plane();
  auto association = open_association();
  const auto uplink = pattern(5000, 1);
  auto sent = run<Result<void, ClientError>>([&] { return association.send(uplink); });
  ASSERT_TRUE(sent) << sent.error();
  // 1200-byte envelopes carry 1160 bytes each: five fragments, each within the DATAGRAM limit.
  ASSERT_EQ(connection_->sent.size(), 5u);
  protocol::FragmentReassembler server_side;
  std::optional<protocol::ReassembledDatagram> whole;
  for (const auto& envelope : connection_->sent) {
    EXPECT_LE(envelope.size(), connection_->max_payload);
    auto got = server_side.accept(std::chrono::steady_clock::now(), envelope);
    ASSERT_TRUE(got);
    if (*got) whole = std::move(**got);
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes, uplink);
  EXPECT_EQ(whole->association_id, association.id());
  EXPECT_EQ(whole->epoch, 1u);
  EXPECT_EQ(whole->identity, 1u);

  // The server's datagram arrives in fragments, out of order, and is delivered once and whole.
  const auto downlink = pattern(MAX_UDP_DATAGRAM_LEN, 9);
  inject_datagram(association.id(), 1, downlink, true);
  auto received = run<Result<protocol::PayloadBuffer, ClientError>>([&] { return association.recv(); });
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(received->to_vector(), downlink);
  const auto snapshot = session_->snapshot();
  EXPECT_EQ(snapshot.quic_datagrams_delivered, 1u);
  EXPECT_EQ(snapshot.quic_datagrams_received, 57u);
  EXPECT_EQ(snapshot.payload_bytes_sent, uplink.size());
  EXPECT_EQ(snapshot.payload_bytes_received, downlink.size());
  EXPECT_EQ(snapshot.quic_malformed_datagrams, 0u);
}

TEST_F(QuicDatagramSession, AFullRouteQueueDropsAndCountsAndTheAssociationKeepsWorking) {
  QuicNativeConfig config;
  config.udp_route_queue_capacity = 2;
  start_plane(config);
  auto association = open_association();
  for (std::uint64_t identity = 1; identity <= 3; ++identity) inject_datagram(association.id(), identity, pattern(10, 1));
  inject_datagram(association.id() + 2, 1, pattern(10, 2));  // no such association
  drive_until([&] { return session_->snapshot().quic_datagrams_received == 4; });
  drive_until([&] { return connection_->inbound.empty(); });
  io_.run_for(20ms);
  auto snapshot = session_->snapshot();
  EXPECT_EQ(snapshot.quic_datagrams_delivered, 2u);
  EXPECT_EQ(snapshot.quic_dropped_route_full, 1u);
  EXPECT_EQ(snapshot.quic_dropped_without_route, 1u);
  for (int i = 0; i < 2; ++i) {
    auto received = run<Result<protocol::PayloadBuffer, ClientError>>([&] { return association.recv(); });
    ASSERT_TRUE(received) << received.error();
  }
  inject_datagram(association.id(), 4, pattern(10, 3));
  auto later = run<Result<protocol::PayloadBuffer, ClientError>>([&] { return association.recv(); });
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->to_vector(), pattern(10, 3));
  EXPECT_FALSE(session_->is_closed());
}

struct SendCase {
  const char* name;
  std::size_t accepted_sends;
  ClientErrorKind kind;  // Protocol stands for success
};

class QuicDatagramSend : public QuicDatagramSession, public ::testing::WithParamInterface<SendCase> {};

TEST_P(QuicDatagramSend, ReportsHowFarTheFragmentsGot) {
  start_plane();
  auto association = open_association();
  connection_->accepted_sends = GetParam().accepted_sends;
  auto sent = run<Result<void, ClientError>>([&] { return association.send(pattern(3000, 4)); });  // 3 fragments
  if (GetParam().kind == ClientErrorKind::Protocol) {
    EXPECT_TRUE(sent) << sent.error();
    return;
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), GetParam().kind) << sent.error();
  EXPECT_FALSE(session_->is_closed());
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicDatagramSend,
                         ::testing::Values(SendCase{"AllQueued", 3, ClientErrorKind::Protocol},
                                           SendCase{"NoneQueued", 0, ClientErrorKind::UdpAdmissionUnavailable},
                                           SendCase{"SomeQueued", 2, ClientErrorKind::UdpDeliveryUnknown}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicDatagramSession, DatagramsTooLargeForTheEnvelopeAreRefused) {
  start_plane();
  auto association = open_association();
  // 64 fragments of (100 - 40) bytes cannot carry 5000 bytes.
  connection_->max_payload = 100;
  auto sent = run<Result<void, ClientError>>([&] { return association.send(pattern(5000, 4)); });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            ClientError::limit_exceeded("UDP datagram cannot be represented by the negotiated QUIC DATAGRAM transport")
                .message());
}

struct MalformedCase {
  const char* name;
  int malformed;
  bool closes;
};

class QuicDatagramMalformed : public QuicDatagramSession, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(QuicDatagramMalformed, OnlyAnUnbrokenRunUpToTheThresholdClosesTheConnection) {
  start_plane();
  auto association = open_association();
  for (int i = 0; i < GetParam().malformed; ++i) connection_->inject({'B', 'A', 'D', static_cast<std::uint8_t>(i)});
  inject_datagram(association.id(), 1, pattern(20, 5));
  if (GetParam().closes) {
    wait_closed();
    ASSERT_TRUE(connection_->closed);
    EXPECT_EQ(connection_->closed->first, 257u);
    EXPECT_EQ(connection_->closed->second, "ZAV malformed DATAGRAM threshold");
    EXPECT_NE(task_error("ZAV QUIC DATAGRAM reader stopped").find("QUIC DATAGRAM malformed abuse threshold reached"),
              std::string::npos);
    EXPECT_EQ(session_->snapshot().quic_malformed_threshold_closes, 1u);
    return;
  }
  auto received = run<Result<protocol::PayloadBuffer, ClientError>>([&] { return association.recv(); });
  ASSERT_TRUE(received) << received.error();
  EXPECT_FALSE(connection_->closed);
  EXPECT_FALSE(session_->is_closed());
  EXPECT_EQ(session_->snapshot().quic_malformed_datagrams, static_cast<std::uint64_t>(GetParam().malformed));
  // The good one reset the run: as many again stay below the threshold.
  for (int i = 0; i < GetParam().malformed; ++i) connection_->inject({'B', 'A', 'D'});
  inject_datagram(association.id(), 2, pattern(20, 6));
  auto again = run<Result<protocol::PayloadBuffer, ClientError>>([&] { return association.recv(); });
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(connection_->closed);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicDatagramMalformed,
                         ::testing::Values(MalformedCase{"ThirtyOneThenGood", 31, false},
                                           MalformedCase{"ThirtyTwo", 32, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// (The reassembler already drops a repeated identity; the tracker drops what is too old.)
TEST_F(QuicDatagramSession, StaleDatagramsAreNotCountedAsReceivedBytes) {
  start_plane();
  auto association = open_association();
  inject_datagram(association.id(), 200, pattern(10, 1));
  inject_datagram(association.id(), 50, pattern(12, 3));  // stale
  inject_datagram(association.id(), 201, pattern(13, 4));
  for (std::size_t expected : {10u, 13u}) {
    auto received = run<Result<protocol::PayloadBuffer, ClientError>>([&] { return association.recv(); });
    ASSERT_TRUE(received) << received.error();
    EXPECT_EQ(received->size(), expected);
  }
  const auto snapshot = session_->snapshot();
  EXPECT_EQ(snapshot.udp_stale, 1u);
  EXPECT_EQ(snapshot.payload_bytes_received, 23u);
}

TEST_F(QuicDatagramSession, AnUnansweredFenceEndsTheWholeSession) {
  auto settings = quick_settings();
  settings.keepalive_interval = 250ms;
  settings.operation_timeout = 400ms;
  start_plane({}, settings);
  Opened opened;
  const auto opening = spawn(open_into(session_, &opened));
  (void)read_open_and_fence();
  // A frame half-way keeps the session's own read time-out from ending it first.
  drive_until([] { return false; }, 200ms);
  server_send(frame(FrameType::Pong));
  drive_until([&] { return opened.has_value(); }, 5s);
  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(opened->has_value());
  EXPECT_EQ(opened->error().message(), "operation timed out during UDP_OPEN control fence");
  EXPECT_TRUE(session_->is_closed());
  EXPECT_TRUE(session_->snapshot().ended);
  EXPECT_EQ(path_closed_calls_, 1);
  EXPECT_EQ(session_->context()->associations.size(), 0u);
  EXPECT_EQ(plane_->route_count(), 0u);
}

TEST_F(QuicDatagramSession, AFenceEndedByTheSessionsCloseTellsTheOwnerNothing) {
  start_plane();
  Opened opened;
  const auto opening = spawn(open_into(session_, &opened));
  (void)read_open_and_fence();
  run([&]() -> asio::awaitable<void> { (void)co_await session_->close(); });
  drive_until([&] { return opened.has_value(); }, 5s);
  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(opened->has_value());
  EXPECT_EQ(opened->error().kind(), ClientErrorKind::SessionClosed);
  EXPECT_EQ(path_closed_calls_, 0);
  EXPECT_EQ(plane_->route_count(), 0u);
}

// The opener of a flow that ends is cancelled; that ends the open, not the session.
TEST_F(QuicDatagramSession, AnOpenerCancelledWhileItsFenceWaitsLeavesNoEntryOrRoute) {
  start_plane();
  Opened opened;
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io_, open_into(session_, &opened),
                 asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr) { ended = true; }));
  (void)read_open_and_fence();
  ASSERT_EQ(plane_->route_count(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  drive_until([&] { return ended; }, 5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(session_->context()->associations.size(), 0u);
  EXPECT_EQ(plane_->route_count(), 0u);
  EXPECT_EQ(session_->context()->fences.pending(), 0u);
  EXPECT_FALSE(session_->is_closed());
  EXPECT_EQ(path_closed_calls_, 0);
}

// A cancelled coroutine throws at its next co_await, so clean-up written after one never runs.
// Here the opener is cancelled just as the frame queue makes room for its UDP_OPEN: the push
// succeeds, and the fence that follows throws.
TEST_F(QuicDatagramSession, AnOpenerCancelledAsItsUdpOpenIsQueuedLeavesNoEntryOrRoute) {
  auto settings = quick_settings();
  settings.frame_queue_capacity = 1;
  connection_ = std::make_shared<FakeDatagramConnection>();
  plane_ = *QuicNativePlane::create(connection_, {}, DATAGRAMS, QuicRole::Client);
  start(settings, DATAGRAMS, /*pipe_capacity=*/8, plane_);
  auto& frames = session_->context()->frames;
  // The writer blocks on the first filler (the server reads nothing); the second fills the queue.
  for (int i = 0; i < 2; ++i) {
    auto filler = frame(FrameType::Ping, 0, 0, {1, 2, 3, 4});
    drive_until([&] { return frames.try_push(filler) == PushStatus::Pushed; }, 1s);
    drive_until([] { return false; }, 10ms);
  }
  ASSERT_EQ(frames.size(), 1u);
  Opened opened;
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io_, open_into(session_, &opened),
                 asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr) { ended = true; }));
  drive_until([] { return false; }, 20ms);
  ASSERT_EQ(session_->context()->associations.size(), 1u);
  ASSERT_FALSE(ended);
  ASSERT_TRUE(frames.try_pop());  // room: the opener's push is woken ...
  cancel.emit(asio::cancellation_type::terminal);  // ... and cancelled before it runs
  drive_until([&] { return ended; }, 5s);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(opened.has_value());
  EXPECT_EQ(session_->context()->associations.size(), 0u);
  EXPECT_EQ(plane_->route_count(), 0u);
  // The session closes while the server reads what the blocked writer holds.
  run([&]() -> asio::awaitable<void> { co_await (close_session(session_) && drain_frames(*server_)); });
}

// Only a session with session groups can have the plane; an association of epoch 0 gets no route.
TEST(QuicDatagramRoute, AnAssociationOfEpochZeroIsRefusedARoute) {
  asio::io_context io;
  auto plane = QuicNativePlane::create(std::make_shared<FakeDatagramConnection>(), {}, DATAGRAMS, QuicRole::Client);
  ASSERT_TRUE(plane);
  auto context = std::make_shared<SessionContext>(io.get_executor(), quick_settings(), CAP_QUIC_DATAGRAM_V1,
                                                  nullptr, nullptr);
  context->plane = *plane;
  std::optional<Result<UdpAssociation, ClientError>> opened;
  asio::co_spawn(io, [](std::shared_ptr<SessionContext> session, Opened* out) -> asio::awaitable<void> {
    out->emplace(co_await open_udp_association(std::move(session), example_target()));
  }(context, &opened), asio::detached);
  io.run_for(1s);
  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(opened->has_value());
  EXPECT_EQ(opened->error().message(), "invalid handshake message: UDP association ID and epoch must be non-zero");
  EXPECT_EQ((*plane)->route_count(), 0u);
  EXPECT_EQ(context->associations.size(), 0u);
}

TEST_F(QuicDatagramSession, ClosingTheAssociationRemovesItsRoute) {
  start_plane();
  {
    auto association = open_association();
    EXPECT_EQ(plane_->route_count(), 1u);
    auto closed = run<Result<void, ClientError>>([&] { return association.close(); });
    EXPECT_TRUE(closed) << closed.error();
  }
  EXPECT_EQ(plane_->route_count(), 0u);
  EXPECT_EQ(read_frame_now().type(), FrameType::UdpClose);
}

}  // namespace
}  // namespace zav::session
