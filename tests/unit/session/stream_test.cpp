// Logical streams over a scripted server: opening, data both ways, limits and the late map.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <deque>
#include <boost/asio/write.hpp>

#include "session_harness.h"

namespace zav::session {
namespace {

using namespace test;
using OpenResult = Result<ApplicationStream, ClientError>;

// Runs a real client session against a server end that the test plays by hand, and checks the
// frames sent, the application's reads and writes, and the errors recorded for background tasks.
// An open is started first and its STREAM_OPEN read next, because the reply needs the ID that the
// client chose. Tests often send a PING behind the frame under test: frames are handled in order,
// so the PONG shows that the earlier frame was processed and the session still runs. The fixture
// keeps the results of background opens, which must outlive the coroutines writing to them.
class StreamTest : public SessionHarness {
 protected:
  // Starts open_stream in the background; the result lands in the returned slot, which lives as
  // long as the fixture (an open may outlive the test body until the session closes).
  std::optional<OpenResult>& begin_open(std::uint16_t port = 443) {
    // The coroutine and the caller both keep a reference to this slot. A deque leaves references
    // to its elements valid when more are added at the end; a vector could move them.
    auto& opened = opens_.emplace_back();
    asio::co_spawn(io_, [this, &opened, port]() -> asio::awaitable<void> {
      opened.emplace(co_await session_->open_stream(example_target(port)));
    }, asio::detached);
    return opened;
  }
  void TearDown() override {
    // The base teardown comes first because an open still pending may write its result until the
    // session has ended. Clearing the slots before that would leave the coroutine with a dangling
    // reference.
    SessionHarness::TearDown();
    opens_.clear();
  }
  std::deque<std::optional<OpenResult>> opens_;
  // Opens a stream and answers STREAM_OPENED; returns the stream and its ID.
  ApplicationStream open_confirmed() {
    auto& opened = begin_open();
    auto open = read_frame_now();
    EXPECT_EQ(open.type(), FrameType::StreamOpen);
    server_send(frame(FrameType::StreamOpened, open.object_id()));
    drive_until([&] { return opened.has_value(); });
    // Throws instead of using ASSERT, which needs a function returning void. Going on would
    // dereference an empty result.
    if (!opened || !*opened) throw std::runtime_error("open failed");
    return std::move(**opened);
  }
  std::vector<std::uint8_t> app_read(ApplicationStream& stream, std::size_t n) {
    return run<std::vector<std::uint8_t>>([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> out(n);
      // as_tuple returns the error as a value, so an early end of the stream yields the bytes read
      // so far and shows up as a shorter vector in the caller's comparison.
      auto [ec, got] = co_await asio::async_read(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      out.resize(got);
      co_return out;
    });
  }
  boost::system::error_code app_read_error(ApplicationStream& stream) {
    return run<boost::system::error_code>([&]() -> asio::awaitable<boost::system::error_code> {
      std::array<std::uint8_t, 16> out;
      auto [ec, got] = co_await stream.async_read_some(asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      co_return ec;
    });
  }
  void app_write(ApplicationStream& stream, std::vector<std::uint8_t> bytes) {
    run([&]() -> asio::awaitable<void> {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      // EXPECT rather than ASSERT, because the plain return inside ASSERT is not allowed in a
      // coroutine.
      EXPECT_FALSE(ec);
    });
  }
  std::string worker_error() { return task_error("bounded ZAV stream worker stopped"); }
};

TEST_F(StreamTest, OpenSendsTargetAndUsesOddIds) {
  start();
  auto first = open_confirmed();
  auto second = open_confirmed();
  EXPECT_EQ(first.id(), 1u);
  EXPECT_EQ(second.id(), 3u);
  auto snapshot = session_->snapshot();
  EXPECT_EQ(snapshot.streams_opened, 2u);
  EXPECT_EQ(snapshot.streams_active, 2u);
}

TEST_F(StreamTest, OpenToPort53CountsADnsMessage) {
  start();
  // The open is left unanswered on purpose: the counter is checked as soon as STREAM_OPEN has gone
  // out, and the unused result stays in its slot until teardown.
  begin_open(53);
  auto open = read_frame_now();
  auto target = protocol::TargetAddress::decode(open.payload());
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(*target, example_target(53));
  EXPECT_EQ(session_->snapshot().dns_messages, 1u);
}

// One way for an open to fail. The ID in the answer is a placeholder, since the test rebuilds the
// frame with the ID it read. The flag expects_reset tells whether the client must send a
// STREAM_RESET of its own.
struct OpeningCase {
  const char* name;
  std::optional<Frame> answer;  // nullopt: no answer (time-out)
  ClientErrorKind kind;
  std::string message;
  bool expects_reset;
};

class StreamOpeningTest : public StreamTest, public ::testing::WithParamInterface<OpeningCase> {};

TEST_P(StreamOpeningTest, FailedOpenMapsTheError) {
  const auto& c = GetParam();
  auto settings = quick_settings();
  // Short enough for the unanswered case to end quickly; the other cases are answered and do not
  // wait for it.
  settings.stream_open_timeout = 100ms;
  start(settings);
  auto& opened = begin_open();
  auto open = read_frame_now();
  if (c.answer) {
    server_send(frame(c.answer->type(), open.object_id(), c.answer->offset(),
                      {c.answer->payload().begin(), c.answer->payload().end()}));
  }
  drive_until([&] { return opened.has_value(); });
  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(opened->has_value());
  EXPECT_EQ(opened->error().kind(), c.kind);
  EXPECT_EQ(opened->error().message(), c.message);
  if (c.expects_reset) {
    auto reset = read_frame_now();
    EXPECT_EQ(reset.type(), FrameType::StreamReset);
    EXPECT_EQ(reset.object_id(), open.object_id());
    // The payload is a two-byte code, high byte first, and it is the same 8 for a time-out as for
    // an unexpected frame.
    EXPECT_EQ(std::vector<std::uint8_t>(reset.payload().begin(), reset.payload().end()), (std::vector<std::uint8_t>{0, 8}));
  }
  EXPECT_FALSE(session_->is_closed());
  // The opener can have its error before the stream has left the live table, so the count is
  // awaited rather than read at once.
  drive_until([&] { return session_->snapshot().streams_active == 0; });
  EXPECT_EQ(session_->snapshot().streams_active, 0u);
}

// A reset from the server already ends the stream on both sides, so that case alone expects none
// in return. Data and an ACK are both too early before STREAM_OPENED and give the same error.
INSTANTIATE_TEST_SUITE_P(
    Opening, StreamOpeningTest,
    ::testing::Values(
        OpeningCase{"Reset", frame(FrameType::StreamReset, 1, 0, {0, 5}), ClientErrorKind::StreamReset,
                    "stream was reset: TargetDenied", false},
        OpeningCase{"TimeOut", std::nullopt, ClientErrorKind::Timeout, "operation timed out during STREAM_OPEN", true},
        OpeningCase{"DataWhileOpening", frame(FrameType::StreamData, 1, 0, {1}), ClientErrorKind::InvalidHandshake,
                    "invalid handshake message: unexpected frame while opening stream", true},
        OpeningCase{"AckWhileOpening", frame(FrameType::StreamAck, 1, 0), ClientErrorKind::InvalidHandshake,
                    "invalid handshake message: unexpected frame while opening stream", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTest, LateOpenedAfterTimeOutIsAbsorbedOnceThenFailsTheSession) {
  auto settings = quick_settings();
  settings.stream_open_timeout = 50ms;
  start(settings);
  auto& opened = begin_open();
  auto open = read_frame_now();
  EXPECT_EQ(read_frame_now().type(), FrameType::StreamReset);
  drive_until([&] { return opened.has_value(); });
  // The retired stream's record still allows one STREAM_OPENED, since the server may have sent it
  // before it saw the reset.
  server_send(frame(FrameType::StreamOpened, open.object_id()));
  server_send(frame(FrameType::Ping, 0, 0, {1}));
  EXPECT_EQ(read_frame_now().type(), FrameType::Pong);
  EXPECT_FALSE(session_->is_closed());
  // The allowance is now used up, so a second STREAM_OPENED is a protocol error. With no live
  // stream to blame, it ends the whole session through the frame reader.
  server_send(frame(FrameType::StreamOpened, open.object_id()));
  wait_closed();
  EXPECT_EQ(task_error("ZAV client frame reader stopped"),
            "invalid handshake message: non-terminal frame references a closed stream");
}

// The coroutine holds its own shared_ptr, so the session stays alive while it is suspended. The
// flag stays empty while the open runs and becomes false when with_timeout gives no value.
asio::awaitable<void> open_within(std::shared_ptr<ClientSession> session, std::chrono::milliseconds limit,
                                  std::optional<bool>& finished) {
  auto outcome = co_await with_timeout(session->open_stream(example_target()), limit);
  finished = outcome.has_value();
}

TEST_F(StreamTest, OpenerGoneBeforeOpenedGetsAReset) {
  start();
  std::optional<bool> finished;
  const auto opening = spawn(open_within(session_, 20ms, finished));
  auto open = read_frame_now();
  drive_until([&] { return finished.has_value(); });
  // False means that the 20 ms ran out, so nobody is left to take the stream when STREAM_OPENED
  // arrives. The reset tells the server to drop a stream that it believes to be open.
  ASSERT_EQ(finished, false);
  server_send(frame(FrameType::StreamOpened, open.object_id()));
  auto reset = read_frame_now();
  EXPECT_EQ(reset.type(), FrameType::StreamReset);
  EXPECT_EQ(reset.object_id(), open.object_id());
}

TEST_F(StreamTest, DataFlowsBothWaysWithAcksAndFins) {
  start();
  auto stream = open_confirmed();
  app_write(stream, {1, 2, 3, 4, 5});
  auto data = read_frame_now();
  EXPECT_EQ(data.type(), FrameType::StreamData);
  EXPECT_EQ(data.offset(), 0u);
  EXPECT_EQ(data.payload().size(), 5u);

  server_send(frame(FrameType::StreamData, stream.id(), 0, {9, 8, 7}));
  EXPECT_EQ(app_read(stream, 3), (std::vector<std::uint8_t>{9, 8, 7}));
  auto ack = read_frame_now();
  EXPECT_EQ(ack.type(), FrameType::StreamAck);
  // The ACK offset is cumulative and names the next byte expected: after bytes 0 to 2 it is 3.
  EXPECT_EQ(ack.offset(), 3u);

  // Acknowledges all 5 bytes sent, and the client's FIN then carries the same total as its offset.
  // The server's FIN below must in turn sit at 3, the number of bytes it has sent.
  server_send(frame(FrameType::StreamAck, stream.id(), 5));
  stream.shutdown_write();
  auto fin = read_frame_now();
  EXPECT_EQ(fin.type(), FrameType::StreamFin);
  EXPECT_EQ(fin.offset(), 5u);
  server_send(frame(FrameType::StreamFin, stream.id(), 3));
  // An orderly FIN reads as eof, which the application can tell from the connection_reset of a
  // stream that was cut off.
  EXPECT_EQ(app_read_error(stream), asio::error::eof);
  drive_until([&] { return session_->snapshot().streams_active == 0; });
  EXPECT_EQ(session_->snapshot().streams_active, 0u);
  // Both directions have finished, so the worker ends normally and must not have recorded an
  // error.
  EXPECT_EQ(recorder_->count("bounded ZAV stream worker stopped"), 0u);
  // A late ACK for the final offset is absorbed by the retired stream's record.
  server_send(frame(FrameType::StreamAck, stream.id(), 5));
  server_send(frame(FrameType::Ping, 0, 0, {1}));
  EXPECT_EQ(read_frame_now().type(), FrameType::Pong);
  EXPECT_FALSE(session_->is_closed());
  auto record = session_->context()->streams.late_record(stream.id());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->sent, 5u);
  EXPECT_EQ(record->expected, 3u);
  // Only the repeated ACK came after the stream was retired, so it is the one late frame; the ACK
  // and FIN handled while it was live do not count.
  EXPECT_EQ(record->late_frames, 1u);
  const auto snapshot = session_->snapshot();
  EXPECT_EQ(snapshot.payload_bytes_sent, 5u);
  EXPECT_EQ(snapshot.payload_bytes_received, 3u);
}

TEST_F(StreamTest, ImmediateShutdownSendsFinAtOffsetZero) {
  start();
  auto stream = open_confirmed();
  stream.shutdown_write();
  auto fin = read_frame_now();
  EXPECT_EQ(fin.type(), FrameType::StreamFin);
  EXPECT_EQ(fin.offset(), 0u);
}

TEST_F(StreamTest, LargeServerFrameArrivesAsTwoChunks) {
  start();
  auto stream = open_confirmed();
  std::vector<std::uint8_t> payload(20000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  server_send(frame(FrameType::StreamData, stream.id(), 0, payload));
  EXPECT_EQ(app_read(stream, payload.size()), payload);
  // Each chunk gets its own ACK: 16384 after the first, then 16384 + 3616 = 20000 after the
  // second.
  EXPECT_EQ(read_frame_now().offset(), 16384u);
  EXPECT_EQ(read_frame_now().offset(), 20000u);
}

// With a one-slot event queue and an application that reads late, the reader waits for room
// before either chunk of a two-chunk frame; nothing is lost or reordered.
TEST_F(StreamTest, EventsThatWaitForRoomArriveInOrder) {
  auto settings = quick_settings();
  // One slot cannot hold both chunks of a 20000-byte frame, so the reader must wait for the
  // stream's worker within a single frame.
  settings.stream_event_capacity = 1;
  start(settings);
  auto stream = open_confirmed();
  std::vector<std::uint8_t> sent;
  for (std::uint64_t offset = 0; offset < 6 * 20000; offset += 20000) {
    std::vector<std::uint8_t> payload(20000);
    // The pattern runs on across frames instead of starting again: the second frame begins with
    // 20000 * 7, which is 224 as a byte, not 0. A swapped or lost frame therefore shows in the
    // comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>((offset + i) * 7);
    sent.insert(sent.end(), payload.begin(), payload.end());
    server_send(frame(FrameType::StreamData, stream.id(), offset, payload));
  }
  EXPECT_EQ(app_read(stream, sent.size()), sent);
  std::uint64_t acked = 0;
  // The number of ACKs is left open, because one may cover several chunks. They must rise strictly
  // and end at 6 * 20000 = 120000.
  while (acked < sent.size()) {
    auto ack = read_frame_now();
    ASSERT_EQ(ack.type(), FrameType::StreamAck);
    EXPECT_GT(ack.offset(), acked);
    acked = ack.offset();
  }
  EXPECT_EQ(acked, sent.size());
  EXPECT_FALSE(session_->is_closed());
}

TEST_F(StreamTest, UploadIsCutIntoSixteenKibChunks) {
  start();
  auto stream = open_confirmed();
  app_write(stream, std::vector<std::uint8_t>(40000, 0x5a));
  std::uint64_t total = 0;
  // The cut points are not fixed, so the loop checks that the offsets join without a gap and that
  // no frame is longer than a chunk. 40000 bytes need at least three frames, for example 16384,
  // 16384 and 7232.
  while (total < 40000) {
    auto data = read_frame_now();
    ASSERT_EQ(data.type(), FrameType::StreamData);
    EXPECT_EQ(data.offset(), total);
    EXPECT_LE(data.payload().size(), STREAM_CHUNK_LEN);
    total += data.payload().size();
  }
  EXPECT_EQ(total, 40000u);
}

TEST_F(StreamTest, AnApplicationThatStopsReadingTimesOutOnlyItsStream) {
  auto settings = quick_settings();
  // This limit applies to the worker's wait for room in the application pipe. The PINGs sent every
  // 50 ms keep the session's own reads well below it.
  settings.operation_timeout = 300ms;
  settings.keepalive_interval = 250ms;
  start(settings);
  auto stream = open_confirmed();
  // The server keeps talking, so that only the stream's own wait can run out of time. The talker
  // outlives this body (it ends while the fixture tears down), so its flag is shared.
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(io_, [this, done]() -> asio::awaitable<void> {
    const auto ping = frame(FrameType::Ping, 0, 0, {7});
    while (!*done) {
      co_await sleep_for(50ms);
      // The flag is tested again after the sleep because the body may have finished meanwhile, and
      // the server end may be gone by then.
      if (*done || !server_ || !co_await protocol::async_write_frame(*server_, ping)) co_return;
    }
  }, asio::detached);
  // Four chunks fill the application pipe; the fifth waits for a reader that never comes.
  for (std::uint64_t offset = 0; offset < 5 * STREAM_CHUNK_LEN; offset += STREAM_CHUNK_LEN) {
    server_send(frame(FrameType::StreamData, stream.id(), offset, std::vector<std::uint8_t>(STREAM_CHUNK_LEN, 1)));
  }
  EXPECT_EQ(worker_error(), "operation timed out during application stream write");
  // The stream is reset, and the server's next data, already in flight, is absorbed.
  auto sent = read_frame_now();
  while (sent.type() == FrameType::StreamAck || sent.type() == FrameType::Pong) sent = read_frame_now();
  EXPECT_EQ(sent.type(), FrameType::StreamReset);
  // The fifth chunk counts as received although the application never took it, so the retired
  // stream expects the next data after five chunks. At a lower offset this frame would fail the
  // session.
  server_send(frame(FrameType::StreamData, stream.id(), 5 * STREAM_CHUNK_LEN, {1}));
  server_send(frame(FrameType::Ping, 0, 0, {1}));
  EXPECT_EQ(read_frame_now(false).type(), FrameType::Pong);
  EXPECT_FALSE(session_->is_closed());
  *done = true;
}

// One bad frame for an open stream and the error its worker must record. As with the opening
// cases, the frame is rebuilt with the ID of the test's own stream.
struct DataPhaseViolation {
  const char* name;
  Frame frame;
  std::string error;
};

class StreamDataViolationTest : public StreamTest, public ::testing::WithParamInterface<DataPhaseViolation> {};

TEST_P(StreamDataViolationTest, EndsOnlyThatStream) {
  const auto& c = GetParam();
  start();
  auto stream = open_confirmed();
  app_write(stream, {1, 2, 3, 4});
  (void)read_frame_now();
  // With 4 bytes sent and 2 acknowledged, a later ACK must lie between 2 and 4. This sets the
  // lower bound that the first case breaks.
  server_send(frame(FrameType::StreamAck, stream.id(), 2));
  server_send(frame(c.frame.type(), stream.id(), c.frame.offset(), {c.frame.payload().begin(), c.frame.payload().end()}));
  EXPECT_EQ(worker_error(), c.error);
  // The application sees one and the same error whatever the violation was; the exact cause is in
  // the worker's recorded error.
  EXPECT_EQ(app_read_error(stream), asio::error::connection_reset);
  EXPECT_FALSE(session_->is_closed());
}

// An ACK of 1 goes back behind 2, and 5 exceeds the 4 bytes sent. The server has sent no data yet,
// so its data and FIN belong at offset 0, which makes 1 and 3 wrong.
INSTANTIATE_TEST_SUITE_P(
    DataPhase, StreamDataViolationTest,
    ::testing::Values(
        DataPhaseViolation{"AckBelowLast", frame(FrameType::StreamAck, 1, 1), "invalid handshake message: invalid STREAM_ACK offset"},
        DataPhaseViolation{"AckAboveSent", frame(FrameType::StreamAck, 1, 5), "invalid handshake message: invalid STREAM_ACK offset"},
        DataPhaseViolation{"FinAtWrongOffset", frame(FrameType::StreamFin, 1, 3), "invalid handshake message: invalid STREAM_FIN offset"},
        DataPhaseViolation{"DataAtWrongOffset", frame(FrameType::StreamData, 1, 1, {1}),
                           "invalid handshake message: invalid STREAM_DATA offset or size"},
        DataPhaseViolation{"DuplicateOpened", frame(FrameType::StreamOpened, 1), "invalid handshake message: duplicate STREAM_OPENED"},
        DataPhaseViolation{"PeerReset", frame(FrameType::StreamReset, 1, 0, {0, 6}), "stream was reset: ConnectFailed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTest, SessionCloseResetsOpenStreamsAndEndsTheirPipes) {
  start();
  auto stream = open_confirmed();
  run([&]() -> asio::awaitable<void> { (void)co_await session_->close(); });
  // Closing the session must not look like an orderly end: eof here would let the application take
  // a cut-off download as complete.
  EXPECT_EQ(app_read_error(stream), asio::error::connection_reset);
  auto written = run<boost::system::error_code>([&]() -> asio::awaitable<boost::system::error_code> {
    std::array<std::uint8_t, 4> bytes{};
    auto [ec, n] = co_await stream.async_write_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  });
  EXPECT_EQ(written, asio::error::broken_pipe);
}

// An application that gives up on a stream while the server is still sending. An abort resets
// the stream at once, so a cut-off upload is not taken as complete; a close ends the upload in
// order and resets the stream when the server's next data has nowhere to go. Either way the
// server's frames already in flight are absorbed instead of failing the session.
class StreamGiveUpTest : public StreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StreamGiveUpTest, ResetsTheStreamAndKeepsTheSession) {
  const bool abort = GetParam();
  start();
  auto stream = open_confirmed();
  const auto id = stream.id();
  app_write(stream, {1, 2, 3});
  // Reading the upload first makes sure that it is on the wire before the stream is given up, so
  // the next frame shows what abort or close did.
  EXPECT_EQ(read_frame_now().type(), FrameType::StreamData);
  std::uint64_t late_offset = 0;
  if (abort) {
    stream.abort();
  } else {
    stream.close();
    EXPECT_EQ(read_frame_now().type(), FrameType::StreamFin);
    // After close the upload has ended but the server may go on sending. These two bytes find no
    // reader, which triggers the reset, yet they count as received and move the expected offset to
    // 2.
    server_send(frame(FrameType::StreamData, id, 0, {4, 5}));
    late_offset = 2;
  }
  auto reset = read_frame_now();
  EXPECT_EQ(reset.type(), FrameType::StreamReset);
  EXPECT_EQ(reset.object_id(), id);
  // The server's data in flight, and its own end, are absorbed by the retired stream.
  server_send(frame(FrameType::StreamData, id, late_offset, std::vector<std::uint8_t>(1000, 7)));
  // The FIN follows the 1000 late bytes, at offset 1000 after an abort or 1002 after a close. Any
  // other offset would be refused and fail the session.
  server_send(frame(FrameType::StreamFin, id, late_offset + 1000));
  server_send(frame(FrameType::Ping, 0, 0, {1}));
  EXPECT_EQ(read_frame_now().type(), FrameType::Pong);
  EXPECT_FALSE(session_->is_closed());
}

INSTANTIATE_TEST_SUITE_P(Application, StreamGiveUpTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Aborts" : "ClosesWhileTheServerSends"; });

// Takes the frame by value because the coroutine starts later, when a temporary passed by the
// caller is already gone. The server end is only referenced and must outlive the write.
asio::awaitable<void> write_frame(DuplexPipeEnd& server, Frame f) {
  (void)co_await protocol::async_write_frame(server, f);
}

// The application aborts after each number of steps of the delivery of a chunk from the server:
// taken by the stream or not, the chunk counts, so the server's next chunk, absorbed by the
// retired stream, is at the offset the stream expects and the session carries on.
class StreamAbortTimingTest : public StreamTest, public ::testing::WithParamInterface<int> {};

TEST_P(StreamAbortTimingTest, AChunkOnItsWayInStillCounts) {
  start();
  auto stream = open_confirmed();
  const auto id = stream.id();
  const std::vector<std::uint8_t> chunk(1000, 7);
  // Spawned without waiting, so that the delivery advances only as the loop below polls it and can
  // be stopped halfway.
  asio::co_spawn(io_, write_frame(*server_, frame(FrameType::StreamData, id, 0, chunk)), asio::detached);
  // An io_context that has stopped or run out of work makes poll_one return at once until it is
  // restarted; without this the steps could do nothing.
  io_.restart();
  // poll_one runs at most one ready handler, so the parameter decides how far the chunk has come
  // when the abort strikes.
  for (int step = 0; step < GetParam(); ++step) io_.poll_one();
  stream.abort();
  for (;;) {
    const auto sent = read_frame_now();
    if (sent.type() == FrameType::StreamReset) break;
    // Whether an ACK goes out before the reset depends on the step, so ACKs are allowed but not
    // required.
    ASSERT_EQ(sent.type(), FrameType::StreamAck);
  }
  // Offset 1000 must be right for every step count. If an aborted delivery lost the chunk, the
  // record would still expect 0 and this frame would end the session.
  server_send(frame(FrameType::StreamData, id, 1000, chunk));
  server_send(frame(FrameType::Ping, 0, 0, {1}));
  EXPECT_EQ(read_frame_now().type(), FrameType::Pong);
  EXPECT_FALSE(session_->is_closed());
}

// Range leaves out its upper end, so the steps go from 0, an abort before the delivery has begun,
// to 23.
INSTANTIATE_TEST_SUITE_P(Steps, StreamAbortTimingTest, ::testing::Range(0, 24));

TEST_F(StreamTest, The513thStreamIsRefusedAndConsumesAnId) {
  start();
  auto& context = *session_->context();
  // Fill the live map directly: 512 open streams need no traffic to be counted.
  for (std::uint64_t i = 0; i < MAX_LIVE_STREAMS; ++i) {
    // The IDs start at 100001, far above the 1 and 3 that the session allocates itself, so they
    // cannot collide.
    ASSERT_TRUE(context.streams.insert_live(100001 + 2 * i, StreamEventQueue(1)).has_value());
  }
  auto refused = run<OpenResult>([&] { return session_->open_stream(example_target()); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "session limit exceeded: maximum streams per session reached");
  StreamEventQueue retired_queue(1);
  // Retiring one entry frees a place in the live table. The queue passed here is empty, so there
  // are no held events to apply to the record.
  context.streams.retire(100001, {}, retired_queue);
  begin_open();
  // The refused open had already taken ID 1, so the next one gets 3. An ID is not returned after a
  // failure.
  EXPECT_EQ(read_frame_now().object_id(), 3u);
}

}  // namespace
}  // namespace zav::session
