// UDP associations over a scripted server, and control fences.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "session/control_fence.h"
#include "session_harness.h"

namespace zav::session {
namespace {

using namespace test;
using Datagram = Result<std::vector<std::uint8_t>, ClientError>;

Datagram as_vector(Result<protocol::PayloadBuffer, ClientError> received) {
  if (!received) return unexpected(std::move(received.error()));
  return received->to_vector();
}

class UdpTest : public SessionHarness {
 protected:
  UdpAssociation open(std::uint16_t port = 5353) {
    auto opened = run<Result<UdpAssociation, ClientError>>([&] { return session_->open_udp_association(example_target(port)); });
    if (!opened) throw std::runtime_error(opened.error().full_message());
    return std::move(*opened);
  }
  Datagram recv(UdpAssociation& association) {
    return as_vector(run<Result<protocol::PayloadBuffer, ClientError>>([&] { return association.recv(); }));
  }
  void send_datagram(std::uint64_t id, std::uint64_t identity, std::vector<std::uint8_t> payload = {1}) {
    server_send(frame(FrameType::UdpDatagram, id, identity, std::move(payload)));
  }
};

TEST_F(UdpTest, OpenSendsUdpOpenWithTheEpochAndDatagramsCarryIdentities) {
  start();
  auto association = open(53);
  EXPECT_EQ(association.id(), 1u);
  auto udp_open = read_frame_now();
  EXPECT_EQ(udp_open.type(), FrameType::UdpOpen);
  EXPECT_EQ(udp_open.offset(), 1u);
  EXPECT_EQ(protocol::TargetAddress::decode(udp_open.payload()).value(), example_target(53));

  for (int i = 0; i < 2; ++i) {
    auto sent = run<Result<void, ClientError>>([&] { return association.send(std::vector<std::uint8_t>{7, 7}); });
    ASSERT_TRUE(sent.has_value());
    auto datagram = read_frame_now();
    EXPECT_EQ(datagram.type(), FrameType::UdpDatagram);
    EXPECT_EQ(datagram.object_id(), 1u);
    EXPECT_EQ(datagram.offset(), static_cast<std::uint64_t>(i + 1));
  }
  send_datagram(1, 1, {4, 5, 6});
  EXPECT_EQ(recv(association).value(), (std::vector<std::uint8_t>{4, 5, 6}));
  const auto snapshot = session_->snapshot();
  EXPECT_EQ(snapshot.dns_messages, 2u);
  EXPECT_EQ(snapshot.udp_associations_active, 1u);
  EXPECT_EQ(snapshot.payload_bytes_sent, 4u);
  EXPECT_EQ(snapshot.payload_bytes_received, 3u);
  // Stream IDs have their own counter.
  auto second = open();
  EXPECT_EQ(second.id(), 3u);
}

asio::awaitable<void> receive_into(UdpAssociation& association, std::optional<Datagram>& received) {
  received = as_vector(co_await association.recv());
}

TEST_F(UdpTest, CloseWakesAReceiveWaitingInAnotherTask) {
  start();
  auto association = open();
  std::optional<Datagram> received;
  const auto receiving = spawn(receive_into(association, received));
  drive_until([] { return false; }, 20ms);
  ASSERT_FALSE(received.has_value());
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE((co_await association.close()).has_value()); });
  drive_until([&] { return received.has_value(); }, 2s);
  ASSERT_TRUE(received.has_value()) << "the receive still waits after close()";
  ASSERT_FALSE(received->has_value());
  EXPECT_EQ(received->error().kind(), ClientErrorKind::SessionClosed);
}

// A flow waits for its own datagrams and its association's on one event: an arrival and the
// session's end must both move it on, or the flow sleeps through them until its idle limit.
TEST_F(UdpTest, TheEventGivenAtTheOpenMovesOnWithAnArrivalAndWithTheSessionsEnd) {
  start();
  AsyncEvent readable;
  auto opened = run<Result<UdpAssociation, ClientError>>(
      [&] { return session_->open_udp_association(example_target(), readable); });
  ASSERT_TRUE(opened.has_value());
  auto& association = *opened;
  EXPECT_FALSE(association.try_recv().has_value()) << "nothing has arrived";
  auto seen = readable.generation();
  send_datagram(association.id(), 1, {4, 5, 6});
  drive_until([&] { return readable.generation() != seen; }, 2s);
  ASSERT_NE(readable.generation(), seen) << "an arrival did not move the event on";
  auto arrived = association.try_recv();
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(as_vector(std::move(*arrived)).value(), (std::vector<std::uint8_t>{4, 5, 6}));
  EXPECT_FALSE(association.try_recv().has_value());

  seen = readable.generation();
  run([&]() -> asio::awaitable<void> { (void)co_await session_->close(); });
  drive_until([&] { return readable.generation() != seen; }, 2s);
  ASSERT_NE(readable.generation(), seen) << "the session's end did not move the event on";
  auto ended = association.try_recv();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->error().kind(), ClientErrorKind::SessionClosed);
}

TEST_F(UdpTest, WithoutSessionGroupsTheEpochIsZeroOnTheWire) {
  start(quick_settings(), /*selected=*/0);
  auto association = open();
  EXPECT_EQ(read_frame_now().offset(), 0u);
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE((co_await association.close()).has_value()); });
  auto udp_close = read_frame_now();
  EXPECT_EQ(udp_close.type(), FrameType::UdpClose);
  EXPECT_EQ(udp_close.offset(), 0u);
  EXPECT_TRUE(udp_close.payload().empty());
  EXPECT_EQ(session_->snapshot().udp_associations_active, 1u);  // the handle still lives
}

TEST_F(UdpTest, DatagramSizeCeiling) {
  start();
  auto association = open();
  auto fits = run<Result<void, ClientError>>([&] { return association.send(std::vector<std::uint8_t>(65507)); });
  EXPECT_TRUE(fits.has_value());
  auto too_big = run<Result<void, ClientError>>([&] { return association.send(std::vector<std::uint8_t>(65508)); });
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message(), "session limit exceeded: UDP datagram exceeds the IPv4 payload ceiling");
}

TEST_F(UdpTest, ReceiveTrackerLossesReordersDuplicatesAndStale) {
  start();
  auto association = open();
  send_datagram(1, 5, {5});
  EXPECT_EQ(recv(association).value(), std::vector<std::uint8_t>{5});
  EXPECT_EQ(association.tracker().inferred_losses(), 4u);
  send_datagram(1, 3, {3});
  EXPECT_EQ(recv(association).value(), std::vector<std::uint8_t>{3});
  EXPECT_EQ(association.tracker().inferred_losses(), 3u);
  EXPECT_EQ(association.tracker().reorder_recoveries(), 1u);
  send_datagram(1, 3, {33});   // duplicate: dropped
  send_datagram(1, 300, {30});
  send_datagram(1, 100, {10});  // 200 below the highest: stale
  send_datagram(1, 299, {29});
  EXPECT_EQ(recv(association).value(), std::vector<std::uint8_t>{30});
  EXPECT_EQ(recv(association).value(), std::vector<std::uint8_t>{29});
  const auto snapshot = session_->snapshot();
  EXPECT_EQ(snapshot.udp_duplicates, 1u);
  EXPECT_EQ(snapshot.udp_stale, 1u);
  EXPECT_EQ(snapshot.udp_reorder_recoveries, 2u);
  send_datagram(1, 0, {0});
  auto zero = recv(association);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "invalid handshake message: server UDP datagram identity must be non-zero");
}

struct PeerCloseCase {
  const char* name;
  std::vector<std::uint8_t> payload;
  ClientErrorKind kind;
};

class UdpPeerCloseTest : public UdpTest, public ::testing::WithParamInterface<PeerCloseCase> {};

TEST_P(UdpPeerCloseTest, ServerCloseEndsReceiveAndNoUdpCloseFollows) {
  start();
  auto association = open();
  (void)read_frame_now();  // UDP_OPEN
  server_send(frame(FrameType::UdpClose, 1, 1, GetParam().payload));
  auto ended = recv(association);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind(), GetParam().kind);
  if (GetParam().kind == ClientErrorKind::PeerError) {
    EXPECT_EQ(ended.error().message(), "peer returned public error: Timeout");
  }
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE((co_await association.close()).has_value()); });
  auto next = run<std::optional<Frame>>([&] { return server_read(true, 200ms); });
  EXPECT_FALSE(next.has_value());
}

INSTANTIATE_TEST_SUITE_P(PeerClose, UdpPeerCloseTest,
                         ::testing::Values(PeerCloseCase{"WithCode", {0, 7}, ClientErrorKind::PeerError},
                                           PeerCloseCase{"WithoutCode", {}, ClientErrorKind::SessionClosed}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdpTest, UdpCloseWithTheWrongEpochIsCountedAndIgnored) {
  start();
  auto association = open();
  server_send(frame(FrameType::UdpClose, 1, 0, {0, 7}));
  send_datagram(1, 1, {1});
  EXPECT_TRUE(recv(association).has_value());
  EXPECT_EQ(session_->snapshot().inbound_datagrams_without_association, 1u);
}

TEST_F(UdpTest, ThirtyThirdQueuedDatagramIsDropped) {
  start();
  auto association = open();
  for (std::uint64_t identity = 1; identity <= 33; ++identity) send_datagram(1, identity);
  server_send(frame(FrameType::Ping, 0, 0, {1}));
  (void)read_frame_now();  // UDP_OPEN
  EXPECT_EQ(read_frame_now().type(), FrameType::Pong);
  EXPECT_EQ(session_->snapshot().inbound_datagrams_dropped, 1u);
  EXPECT_EQ(session_->context()->associations.find(1)->inbound.size(), 32u);
}

// A framed datagram reaches the caller in the block the frame reader filled: no copy on the way.
TEST_F(UdpTest, AReceivedPayloadIsTheBlockTheReaderFilled) {
  start();
  auto association = open();
  protocol::PayloadBuffer filled{4, 5, 6};
  const std::uint8_t* block = filled.data();
  UdpInboundItem item{std::move(filled), 1};
  ASSERT_EQ(session_->context()->associations.find(association.id())->inbound.try_push(item), PushStatus::Pushed);
  auto received = run<Result<protocol::PayloadBuffer, ClientError>>([&] { return association.recv(); });
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->data(), block);
  EXPECT_EQ(received->to_vector(), (std::vector<std::uint8_t>{4, 5, 6}));
}

TEST_F(UdpTest, The257thAssociationIsRefused) {
  start();
  std::vector<UdpAssociation> open_ones;
  for (std::size_t i = 0; i < MAX_UDP_ASSOCIATIONS; ++i) open_ones.push_back(open());
  auto refused = run<Result<UdpAssociation, ClientError>>([&] { return session_->open_udp_association(example_target()); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "session limit exceeded: maximum UDP associations reached");
}

TEST_F(UdpTest, SessionCloseEndsReceivesAndSends) {
  start();
  auto association = open();
  run([&]() -> asio::awaitable<void> { (void)co_await session_->close(); });
  EXPECT_EQ(recv(association).error().kind(), ClientErrorKind::SessionClosed);
  auto sent = run<Result<void, ClientError>>([&] { return association.send(std::vector<std::uint8_t>{1}); });
  EXPECT_EQ(sent.error().kind(), ClientErrorKind::SessionClosed);
  drive_until([&] { return session_->context()->associations.size() == 0; });
  EXPECT_EQ(session_->context()->associations.size(), 0u);
}

TEST_F(UdpTest, DroppedHandleSendsUdpCloseWithoutWaiting) {
  start();
  { auto association = open(); }
  EXPECT_EQ(read_frame_now().type(), FrameType::UdpOpen);
  auto udp_close = read_frame_now();
  EXPECT_EQ(udp_close.type(), FrameType::UdpClose);
  EXPECT_EQ(udp_close.offset(), 1u);
  EXPECT_EQ(session_->snapshot().udp_associations_active, 0u);
}

using FenceOutcome = std::optional<Result<void, ClientError>>;

asio::awaitable<void> fence_into(FenceOutcome& outcome, asio::awaitable<Result<void, ClientError>> fence) {
  outcome = co_await std::move(fence);
}

class FenceTest : public SessionHarness {
 protected:
  asio::awaitable<Result<void, ClientError>> fence(std::chrono::nanoseconds timeout = 5s) {
    auto& context = *session_->context();
    co_return co_await run_control_fence(context.fences, context.frames, timeout, context.stop);
  }
};

TEST_F(FenceTest, AnsweredFenceCompletes) {
  start();
  FenceOutcome outcome;
  const auto fencing = spawn(fence_into(outcome, fence()));
  auto ping = read_frame_now(false);
  ASSERT_EQ(ping.type(), FrameType::Ping);
  EXPECT_EQ(protocol::fence_identity(ping.payload()), 1u);
  server_send(frame(FrameType::Pong, 0, 0, {ping.payload().begin(), ping.payload().end()}));
  drive_until([&] { return outcome.has_value(); });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
  EXPECT_EQ(session_->context()->fences.pending(), 0u);
  EXPECT_EQ(session_->snapshot().unmatched_pongs, 0u);
}

TEST_F(FenceTest, TimedOutFenceFailsAndItsLateAnswerCountsAsUnmatched) {
  start();
  FenceOutcome outcome;
  const auto fencing = spawn(fence_into(outcome, fence(50ms)));
  auto ping = read_frame_now(false);
  drive_until([&] { return outcome.has_value(); });
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ((*outcome).error().message(), "operation timed out during UDP_OPEN control fence");
  server_send(frame(FrameType::Pong, 0, 0, {ping.payload().begin(), ping.payload().end()}));
  drive_until([&] { return session_->snapshot().unmatched_pongs == 1; }, 1s);
  EXPECT_EQ(session_->snapshot().unmatched_pongs, 1u);
}

TEST_F(FenceTest, SessionCloseEndsAWaitingFence) {
  start();
  FenceOutcome outcome;
  const auto fencing = spawn(fence_into(outcome, fence()));
  (void)read_frame_now(false);
  session_->context()->stop.cancel();
  drive_until([&] { return outcome.has_value(); });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ((*outcome).error().kind(), ClientErrorKind::SessionClosed);
}

// A cancelled caller ends all of the fence's waits at once; it is not an answer.
TEST_F(FenceTest, ACancelledFenceIsNotAnswered) {
  start();
  FenceOutcome outcome;
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io_, fence_into(outcome, fence()),
                 asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr) { ended = true; }));
  (void)read_frame_now(false);
  cancel.emit(asio::cancellation_type::terminal);
  drive_until([&] { return ended; });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
  EXPECT_EQ(session_->context()->fences.pending(), 0u);
}

TEST(ControlFenceRegistryTest, PendingFencesAreBounded) {
  ControlFenceRegistry registry;
  for (std::size_t i = 0; i < MAX_PENDING_FENCES; ++i) ASSERT_TRUE(registry.register_fence().has_value());
  auto refused = registry.register_fence();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "session limit exceeded: maximum pending control fences reached");
  // A PONG naming a fence answers it once; anything else is not a fence answer.
  EXPECT_TRUE(registry.answer(protocol::fence_ping_payload(7)));
  EXPECT_FALSE(registry.answer(protocol::fence_ping_payload(7)));
  EXPECT_FALSE(registry.answer(std::vector<std::uint8_t>(16, 1)));
  EXPECT_EQ(registry.pending(), MAX_PENDING_FENCES - 1);
}

}  // namespace
}  // namespace zav::session
