// The session core over a scripted server: dispatch table, keepalive and RTT, GOAWAY, close and
// the task failure duties.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "session_harness.h"

namespace zav::session {
namespace {

using namespace test;

class SessionCoreTest : public SessionHarness {};

// Sets its flag when the coroutine frame that holds it goes.
struct EndMarker {
  // Shared with the test, which reads the flag after the coroutine frame, and this marker in it,
  // are gone.
  std::shared_ptr<bool> ended;
  ~EndMarker() { *ended = true; }
};

// The hour is far beyond the limits used here, so cancellation ends this coroutine and the marker
// shows that its frame was destroyed.
asio::awaitable<bool> sleep_long(std::shared_ptr<bool> ended) {
  const EndMarker marker{std::move(ended)};
  co_await sleep_for(std::chrono::hours(1));
  co_return true;
}

// A body that outlives its limit (a slow machine) must not be left running, writing its outcome
// into a stack frame that is gone.
TEST_F(SessionCoreTest, HarnessEndsABodyThatPassedItsLimitBeforeGivingUp) {
  auto ended = std::make_shared<bool>(false);
  // run() both records a failure and throws when the 20 ms are over. The inner macro takes the
  // exception and the outer one the failure, so the test itself passes.
  EXPECT_NONFATAL_FAILURE(EXPECT_THROW(run<bool>([&] { return sleep_long(ended); }, 20ms), std::runtime_error),
                          "test coroutine did not finish");
  EXPECT_TRUE(*ended);
}

// A task beside the test body ends with the scope that holds what it refers to.
TEST_F(SessionCoreTest, HarnessEndsASpawnedTaskWithItsScope) {
  auto ended = std::make_shared<bool>(false);
  {
    // The guard needs a name: as a temporary it would cancel the task at the end of this
    // statement. The flag is a parameter, copied into the coroutine frame, because a capture would
    // live in the lambda object, which goes at that same point.
    const auto sleeping = spawn([](std::shared_ptr<bool> marker) -> asio::awaitable<void> {
      (void)co_await sleep_long(std::move(marker));
    }(ended));
    // The predicate is never true, so this just drives the io_context for 5 ms and lets the task
    // reach its sleep.
    drive_until([] { return false; }, 5ms);
    EXPECT_FALSE(*ended);
  }
  EXPECT_TRUE(*ended);
}

TEST_F(SessionCoreTest, InvalidSettingsStartNothing) {
  auto [client, server] = make_duplex_pipe(io_.get_executor(), 1024);
  TransportSettings settings;
  settings.frame_queue_capacity = 0;
  // session_ stays empty, so TearDown has no session to close.
  auto created = ClientSession::create(io_.get_executor(), split_byte_stream(std::move(client)), settings, {});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(), "invalid transport configuration: frame queue capacity is outside 1..=1024");
}

TEST_F(SessionCoreTest, PingIsAnsweredWithTheSamePayload) {
  start();
  server_send(frame(FrameType::Ping, 0, 0, {1, 2, 3, 4, 5, 6, 7}));
  auto pong = read_frame_now();
  EXPECT_EQ(pong.type(), FrameType::Pong);
  EXPECT_EQ(pong.object_id(), 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(pong.payload().begin(), pong.payload().end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(session_->is_closed());
}

TEST_F(SessionCoreTest, KeepaliveProbesGiveRttSamples) {
  auto settings = quick_settings();
  settings.keepalive_interval = 20ms;
  start(settings);
  auto ping = read_frame_now(/*skip_pings=*/false);
  ASSERT_EQ(ping.type(), FrameType::Ping);
  ASSERT_EQ(ping.payload().size(), protocol::PING_NONCE_LEN);
  server_send(frame(FrameType::Pong, 0, 0, {ping.payload().begin(), ping.payload().end()}));
  // server_send returns once the frame is written, not once the client has handled it, so the
  // counters are waited for. drive_until gives up silently at its limit, which is why they are
  // checked again afterwards.
  drive_until([&] { return session_->snapshot().rtt_samples == 1; });
  auto snapshot = session_->snapshot();
  EXPECT_EQ(snapshot.rtt_samples, 1u);
  EXPECT_TRUE(snapshot.last_rtt.has_value());
  EXPECT_EQ(snapshot.unmatched_pongs, 0u);

  // The same nonce again matches nothing; an empty PONG and an odd length are counted apart.
  server_send(frame(FrameType::Pong, 0, 0, {ping.payload().begin(), ping.payload().end()}));
  server_send(frame(FrameType::Pong));
  server_send(frame(FrameType::Pong, 0, 0, {1, 2, 3}));
  // The repeated nonce and the 3-byte payload make two unmatched; the empty PONG has a counter of
  // its own. None of them may add an RTT sample.
  drive_until([&] { return session_->snapshot().unmatched_pongs == 2 && session_->snapshot().empty_pongs == 1; });
  snapshot = session_->snapshot();
  EXPECT_EQ(snapshot.unmatched_pongs, 2u);
  EXPECT_EQ(snapshot.empty_pongs, 1u);
  EXPECT_EQ(snapshot.rtt_samples, 1u);
}

// Reading a PING does not answer it, so after four 16-byte nonces four probes are outstanding. The
// fifth PING still goes out, but empty and counted as skipped, and the outstanding count stays at
// four.
TEST_F(SessionCoreTest, FifthUnansweredPingIsEmptyAndSkipped) {
  auto settings = quick_settings();
  settings.keepalive_interval = 10ms;
  start(settings);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 5; ++i) sizes.push_back(read_frame_now(false).payload().size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 16, 16, 16, 0}));
  auto snapshot = session_->snapshot();
  EXPECT_GE(snapshot.probes_skipped, 1u);
  EXPECT_EQ(snapshot.outstanding_probes, 4u);
}

// One frame from the server that must end the session. The message is compared with the error
// field of the reader's diagnostic event.
struct ViolationCase {
  const char* name;
  FrameType type;
  std::uint64_t object_id;
  std::vector<std::uint8_t> payload;
  ClientErrorKind kind;
  std::string message;
  Capabilities selected = CAP_SESSION_GROUP_V1;
};

// SessionHarness is already a gtest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second testing::Test base.
class SessionViolationTest : public SessionHarness, public ::testing::WithParamInterface<ViolationCase> {};

TEST_P(SessionViolationTest, ReaderFailsAndClosesTheSession) {
  const auto& c = GetParam();
  start(quick_settings(), c.selected);
  server_send(frame(c.type, c.object_id, 0, c.payload));
  wait_closed();
  const auto error = task_error("ZAV client frame reader stopped");
  EXPECT_EQ(error, c.message);
  EXPECT_TRUE(session_->snapshot().ended);
  // A failing task reports the lost path exactly once; a close() from this side does not report
  // it, as CloseSendsGoawayOnceAndIsIdempotent checks.
  EXPECT_EQ(path_closed_calls_, 1);
}

// Builds 11 bytes: the kind, the epoch as eight bytes with the highest first, a zero byte and one
// byte of data. Epoch 1 gives seven zero bytes and then 1.
std::vector<std::uint8_t> continuity_envelope(std::uint64_t epoch) {
  std::vector<std::uint8_t> payload = {protocol::CONTINUITY_KIND_DATA};
  for (int shift = 56; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(epoch >> shift));
  payload.push_back(0);
  payload.push_back('x');
  return payload;
}

// No stream is open in these cases, so the order of the checks shows: STREAM_ACK with a payload on
// stream 1 is refused for its payload, while an empty one on stream 9 gets as far as the stream
// lookup. ERROR code 7 is valid and surfaces as the peer's error, whereas code 10 is itself the
// violation. Epoch 1 fails for lack of the capability; with the capability, epoch 0 fails on its
// value.
INSTANTIATE_TEST_SUITE_P(
    DispatchTable, SessionViolationTest,
    ::testing::Values(
        ViolationCase{"ServerHello", FrameType::ServerHello, 0, std::vector<std::uint8_t>(40), ClientErrorKind::InvalidHandshake,
                      "invalid handshake message: unexpected frame in established client session"},
        ViolationCase{"StreamOpen", FrameType::StreamOpen, 2, {1, 1, 2, 3, 4, 0, 80}, ClientErrorKind::InvalidHandshake,
                      "invalid handshake message: unexpected frame in established client session"},
        ViolationCase{"ErrorCode10", FrameType::Error, 0, {0, 10}, ClientErrorKind::InvalidHandshake,
                      "invalid handshake message: session ERROR public code is invalid"},
        ViolationCase{"ErrorCode7", FrameType::Error, 0, {0, 7}, ClientErrorKind::PeerError,
                      "peer returned public error: Timeout"},
        ViolationCase{"StreamOpenedPayload", FrameType::StreamOpened, 1, {1}, ClientErrorKind::InvalidHandshake,
                      "invalid handshake message: STREAM_OPENED payload must be empty"},
        ViolationCase{"StreamAckPayload", FrameType::StreamAck, 1, {1}, ClientErrorKind::InvalidHandshake,
                      "invalid handshake message: STREAM_ACK payload must be empty"},
        ViolationCase{"StreamFinPayload", FrameType::StreamFin, 1, {1}, ClientErrorKind::InvalidHandshake,
                      "invalid handshake message: STREAM_FIN payload must be empty"},
        ViolationCase{"StreamResetCode", FrameType::StreamReset, 1, {0, 0}, ClientErrorKind::InvalidHandshake,
                      "invalid handshake message: STREAM_RESET public code is invalid"},
        ViolationCase{"UdpCloseCode", FrameType::UdpClose, 1, {0}, ClientErrorKind::InvalidHandshake,
                      "invalid handshake message: UDP_CLOSE public code is invalid"},
        ViolationCase{"UnknownStream", FrameType::StreamAck, 9, {}, ClientErrorKind::InvalidHandshake,
                      "invalid handshake message: frame references an unknown stream"},
        ViolationCase{"OversizedStreamData", FrameType::StreamData, 1, std::vector<std::uint8_t>(40000),
                      ClientErrorKind::LimitExceeded,
                      "session limit exceeded: peer stream frame exceeds protocol payload limit"},
        ViolationCase{"UnnegotiatedContinuity", FrameType::TcpContinuity, 1, continuity_envelope(1),
                      ClientErrorKind::InvalidHandshake, "invalid handshake message: unnegotiated TCP continuity"},
        ViolationCase{"ContinuityEpochZero", FrameType::TcpContinuity, 1, continuity_envelope(0),
                      ClientErrorKind::Protocol, "invalid TCP continuity: epoch or FIN bit",
                      CAP_SESSION_GROUP_V1 | CAP_TCP_CONTINUITY_V1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionCoreTest, NegotiatedContinuityFrameIsDroppedWithoutEffect) {
  start(quick_settings(), CAP_SESSION_GROUP_V1 | CAP_TCP_CONTINUITY_V1);
  server_send(frame(FrameType::TcpContinuity, 1, 0, continuity_envelope(1)));
  // Frames are handled in order, so the PONG proves that the frame before it was already dealt
  // with.
  server_send(frame(FrameType::Ping, 0, 0, {9}));
  EXPECT_EQ(read_frame_now().type(), FrameType::Pong);
  EXPECT_FALSE(session_->is_closed());
}

TEST_F(SessionCoreTest, UdpFramesForUnknownAssociationsAreCountedOnly) {
  start();
  server_send(frame(FrameType::UdpDatagram, 7, 1, {1, 2}));
  // A well-formed code, unlike the one-byte payload of the UdpCloseCode case; only the association
  // is unknown. It counts like the datagram, which makes two.
  server_send(frame(FrameType::UdpClose, 7, 1, {0, 7}));
  server_send(frame(FrameType::Ping, 0, 0, {9}));
  EXPECT_EQ(read_frame_now().type(), FrameType::Pong);
  EXPECT_EQ(session_->snapshot().inbound_datagrams_without_association, 2u);
  EXPECT_FALSE(session_->is_closed());
}

TEST_F(SessionCoreTest, GoawayEndsThePathAgeButTheSessionKeepsWorking) {
  start();
  server_send(frame(FrameType::Goaway, 0, 0, {1, 2, 3}));
  // After GOAWAY the session is ended but not closed: the path age stops, while frames are still
  // read and answered.
  drive_until([&] { return session_->snapshot().ended; });
  const auto first = session_->snapshot();
  ASSERT_TRUE(first.ended);
  io_.restart();
  // Real time has to pass here, or an age that still runs could look unchanged.
  io_.run_for(20ms);
  EXPECT_EQ(session_->snapshot().path_age, first.path_age);
  server_send(frame(FrameType::Ping, 0, 0, {1}));
  EXPECT_EQ(read_frame_now().type(), FrameType::Pong);
  EXPECT_FALSE(session_->is_closed());
}

// The keepalive sends every 50 ms but the server stays silent, so the client's own writes must not
// extend the 200 ms read limit.
TEST_F(SessionCoreTest, FrameReadTimesOutWhileKeepaliveRuns) {
  auto settings = quick_settings();
  settings.operation_timeout = 200ms;
  settings.keepalive_interval = 50ms;
  start(settings);
  // Drain the client's PINGs so only the reader's silence matters.
  asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
    while (co_await server_read(false, 2s)) {
    }
  }, asio::detached);
  wait_closed();
  EXPECT_EQ(task_error("ZAV client frame reader stopped"), "operation timed out during frame read");
  EXPECT_EQ(path_closed_calls_, 1);
}

TEST_F(SessionCoreTest, EndOfStreamFailsTheReaderWithAProtocolError) {
  start();
  server_->close();
  wait_closed();
  const auto error = task_error("ZAV client frame reader stopped");
  EXPECT_EQ(error, "frame I/O failed during HeaderRead: unexpected end of stream: unexpected end of stream");
}

TEST_F(SessionCoreTest, CloseSendsGoawayOnceAndIsIdempotent) {
  start();
  Result<void, ClientError> first, second;
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Both calls run at the same time, so the second meets a shutdown in progress. An error Result
    // is a value and does not cancel the other call.
    auto both = co_await (session_->close() && session_->close());
    first = std::get<0>(both);
    second = std::get<1>(both);
  });
  EXPECT_TRUE(first.has_value());
  EXPECT_TRUE(second.has_value());
  EXPECT_TRUE(session_->is_closed());
  EXPECT_TRUE(session_->snapshot().ended);
  auto goaway = read_frame_now();
  EXPECT_EQ(goaway.type(), FrameType::Goaway);
  // Then the stream ends: no second GOAWAY.
  auto next = run<std::optional<Frame>>([&] { return server_read(true, 500ms); });
  EXPECT_FALSE(next.has_value());
  EXPECT_EQ(recorder_->count("ZAV transport task exceeded shutdown timeout and was aborted"), 0u);
  EXPECT_EQ(path_closed_calls_, 0);
}

TEST_F(SessionCoreTest, CloseOfACancelledSessionSendsNoGoaway) {
  start();
  session_->context()->stop.cancel();
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE((co_await session_->close()).has_value()); });
  auto next = run<std::optional<Frame>>([&] { return server_read(true, 500ms); });
  EXPECT_FALSE(next.has_value());
  auto opened = run<Result<ApplicationStream, ClientError>>([&] { return session_->open_stream(example_target()); });
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), ClientErrorKind::SessionClosed);
}

// Takes the context by value, because the coroutine runs detached and may outlast the session. The
// wait ends when the frame is queued, after 10 s or through the stop token.
asio::awaitable<void> queue_datagram_frame(std::shared_ptr<SessionContext> context) {
  auto datagram = frame(FrameType::UdpDatagram, 1, 1, std::vector<std::uint8_t>(200));
  (void)co_await enqueue_frame(context->frames, std::move(datagram), 10s, context->stop);
}

TEST_F(SessionCoreTest, CloseAbandonedWhileGoawayWaitsStillShutsDown) {
  auto settings = quick_settings();
  settings.operation_timeout = 300ms;
  settings.keepalive_interval = 200ms;
  settings.frame_queue_capacity = 1;
  start(settings, CAP_SESSION_GROUP_V1, /*pipe_capacity=*/64);
  // Nobody reads the server end: the writer blocks on its first batch and the queue fills up.
  for (int i = 0; i < 3; ++i) asio::co_spawn(io_, queue_datagram_frame(session_->context()), asio::detached);
  drive_until([] { return false; }, 30ms);

  using Closed = std::optional<Result<void, ClientError>>;
  // The timeout drops close() part-way. An empty optional means the time ran out; the inner Result
  // would be the answer of close() itself.
  const auto abandoned = run<Closed>([&] { return with_timeout(session_->close(), 20ms); });
  EXPECT_FALSE(abandoned.has_value()) << "GOAWAY cannot be queued within 20 ms";
  const auto later = run<Closed>([&] { return with_timeout(session_->close(), 5s); });
  ASSERT_TRUE(later.has_value()) << "a later close() waits for the shutdown the first one started";
  EXPECT_TRUE(later->has_value());
  EXPECT_TRUE(session_->is_closed());
}

// A byte stream whose first write breaks off after `written` bytes.
class BreakingWriter final : public ByteStreamWriter {
 public:
  explicit BreakingWriter(std::size_t written) : written_(written) {}
  // Ignores the buffers and reports the configured count with the error; that count is what the
  // session uses to tell which part broke.
  asio::awaitable<IoResult> write_all(std::span<const asio::const_buffer>) override {
    co_return IoResult{asio::error::broken_pipe, written_};
  }
  asio::awaitable<boost::system::error_code> flush() override { co_return boost::system::error_code{}; }
  void close() override {}

 private:
  std::size_t written_;
};

// The header covers offsets 0 to 27. After 27 bytes it is still incomplete; after 28 it is done
// and the break falls in the payload, as it does after 34 of the 35 bytes.
TEST_F(SessionCoreTest, BrokenWriteNamesTheHeaderOrThePayloadItHit) {
  // The first batch is UDP_OPEN alone: a 28-byte header and a 7-byte target address.
  const struct {
    std::size_t written;
    const char* step;
  } cases[] = {{0, "HeaderWrite"}, {27, "HeaderWrite"}, {28, "PayloadWrite"}, {34, "PayloadWrite"}};
  for (const auto& c : cases) {
    auto [client, server] = make_duplex_pipe(io_.get_executor(), 1024);
    auto halves = split_byte_stream(std::move(client));
    halves.writer = std::make_unique<BreakingWriter>(c.written);
    auto created = ClientSession::create(io_.get_executor(), std::move(halves), quick_settings(), {});
    ASSERT_TRUE(created.has_value());
    session_ = *created;
    auto opened = run<Result<UdpAssociation, ClientError>>(
        [&] { return session_->open_udp_association(protocol::TargetAddress::ipv4({192, 0, 2, 1}, 53)); });
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(task_error("ZAV client frame writer stopped"),
              std::string("frame I/O failed during ") + c.step + ": Broken pipe: Broken pipe")
        << c.written;
    // The recorder returns the first event with a given message, so each case needs an empty one
    // or it would find the error of the case before. The session goes first, while its own
    // recorder is still set.
    session_.reset();
    recorder_ = std::make_shared<RecordingDiagnostics>();
    set_diagnostic_recorder(recorder_);
  }
}

TEST_F(SessionCoreTest, BlockedWriterTimesOutAndCloseJoinsWithinBounds) {
  auto settings = quick_settings();
  settings.operation_timeout = 200ms;
  settings.keepalive_interval = 100ms;
  start(settings, CAP_SESSION_GROUP_V1, /*pipe_capacity=*/64);
  // Nobody reads the server end: the first frame that does not fit blocks the writer.
  asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
    auto udp = co_await session_->open_udp_association(example_target(53));
    // 1000 bytes cannot fit in the 64-byte pipe, so the write stalls until the 200 ms operation
    // timeout cancels the session.
    if (udp) (void)co_await udp->send(std::vector<std::uint8_t>(1000));
  }, asio::detached);
  wait_closed();
  // The session is closed later by TearDown, whose run() limit bounds the join.
  EXPECT_EQ(task_error("ZAV client frame writer stopped"), "operation timed out during frame write");
}

}  // namespace
}  // namespace zav::session
