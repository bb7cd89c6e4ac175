// Native streams over fake QUIC connections: what an opener that is cancelled part way leaves
// behind, and the native time limits, on a clock the test moves.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <algorithm>

#include "common/latch.h"
#include "manual_clock.h"
#include "session/quic_native_plane.h"
#include "session_harness.h"
#include "streamless_connection.h"

namespace zav::session {
namespace {

using namespace test;
using namespace std::chrono_literals;

class ClientSideConnection : public StreamlessConnection {
 public:
  QuicRole side() const override { return QuicRole::Client; }
  bool supports_datagrams() const override { return false; }
  asio::awaitable<std::optional<std::size_t>> max_datagram_payload() override { co_return std::nullopt; }
  asio::awaitable<Result<bool, ErrorSource>> send_datagram(std::vector<std::uint8_t>,
                                                            std::chrono::steady_clock::time_point) override {
    co_return unexpected(ErrorSource("no datagrams"));
  }
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, ErrorSource>> receive_datagram(
      std::chrono::steady_clock::time_point, StopToken) override {
    co_return unexpected(ErrorSource("no datagrams"));
  }
  void close(std::uint64_t, std::string) override {}
};

constexpr Capabilities NATIVE_STREAMS = CAP_SESSION_GROUP_V1 | CAP_QUIC_NATIVE_STREAMS_V1;

class NativeStreamOpen : public SessionHarness {
 protected:
  void start_plane() {
    auto plane = QuicNativePlane::create(std::make_shared<ClientSideConnection>(), QuicNativeConfig{}, NATIVE_STREAMS,
                                         QuicRole::Client);
    ASSERT_TRUE(plane);
    plane_ = *plane;
    start(quick_settings(), NATIVE_STREAMS, 256 * 1024, plane_);
  }

  std::shared_ptr<QuicNativePlane> plane_;
};

asio::awaitable<void> open_one(std::shared_ptr<ClientSession> session) {
  (void)co_await session->open_stream(example_target());
}

// The opener waits for a permit and is cancelled in the turn in which one comes free: it takes the
// permit, and its next co_await throws. The permit goes back to the pool all the same.
TEST_F(NativeStreamOpen, AnOpenerCancelledAsItsPermitCameGivesItBack) {
  start_plane();
  auto& permits = plane_->stream_permits();
  ASSERT_TRUE(permits.try_acquire(permits.total()));
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io_, open_one(session_),
                 asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr) { ended = true; }));
  drive_until([] { return false; }, 50ms);
  ASSERT_FALSE(ended) << "the opener did not wait for a permit";
  permits.release(1);
  cancel.emit(asio::cancellation_type::terminal);
  drive_until([&ended] { return ended; });
  ASSERT_TRUE(ended);
  permits.release(permits.total() - 1);
  EXPECT_EQ(permits.available(), permits.total());
}

// What the fake connection of the time-limit tests does.
struct LaneScript {
  bool opens_stream = true;
  bool preface_has_credit = true;
  bool later_writes_have_credit = true;
  bool peer_answers = false;
};

// A connection with one native stream, scripted: a write without send credit (or an open without
// a stream) waits on the test's clock until its deadline, as the QUIC connection does. The stream's
// reads end when the worker ends the stream.
class ScriptedLaneConnection : public ClientSideConnection {
 public:
  ScriptedLaneConnection(const zav::test::ManualClock& clock, LaneScript script) : clock_(clock), script_(script) {}

  asio::awaitable<Result<std::optional<std::int64_t>, ErrorSource>> open_stream(zav::Clock::time_point deadline,
                                                                               StopToken stop) override {
    if (script_.opens_stream) co_return std::optional<std::int64_t>(0);
    co_await until_stopped(clock_.sleep_until(deadline), stop);
    co_return std::optional<std::int64_t>();
  }
  asio::awaitable<IoResult> write(std::int64_t, std::vector<std::uint8_t> bytes, zav::Clock::time_point deadline,
                                  StopToken stop) override {
    const bool credit = writes_++ == 0 ? script_.preface_has_credit : script_.later_writes_have_credit;
    if (credit) co_return IoResult{{}, bytes.size()};
    stalled_since_ = clock_.now();
    co_await until_stopped(clock_.sleep_until(deadline), stop);
    co_return IoResult{stop.is_cancelled() ? asio::error::operation_aborted : asio::error::timed_out, 0};
  }
  asio::awaitable<IoResult> read_some(std::int64_t, std::span<std::uint8_t> out) override {
    if (script_.peer_answers && unread_.empty() && !answered_) {
      answered_ = true;
      const auto opened = frame(FrameType::StreamOpened, 1);
      const auto header = protocol::encode_frame_header(opened);
      unread_.assign(header.begin(), header.end());
    }
    if (!unread_.empty()) {
      const auto n = std::min(out.size(), unread_.size());
      std::copy_n(unread_.begin(), n, out.begin());
      unread_.erase(unread_.begin(), unread_.begin() + static_cast<std::ptrdiff_t>(n));
      co_return IoResult{{}, n};
    }
    co_await ended_.wait();
    co_return IoResult{asio::error::eof, 0};
  }
  void finish_stream(std::int64_t) override { end(false); }
  void reset_stream(std::int64_t, std::uint64_t) override { end(true); }

  std::optional<zav::Clock::time_point> stalled_since() const { return stalled_since_; }
  std::optional<zav::Clock::time_point> ended_at() const { return ended_at_; }
  bool reset() const { return reset_; }

 private:
  void end(bool reset) {
    reset_ = reset;
    ended_at_ = clock_.now();
    ended_.open();
  }

  const zav::test::ManualClock& clock_;
  const LaneScript script_;
  int writes_ = 0;
  bool answered_ = false;
  std::vector<std::uint8_t> unread_;
  std::optional<zav::Clock::time_point> stalled_since_;
  std::optional<zav::Clock::time_point> ended_at_;
  bool reset_ = false;
  Latch ended_;
};

// Limits far apart, so that each case shows which one ended it.
QuicNativeConfig distinct_limits() {
  QuicNativeConfig config;
  config.native_stream_open_timeout = 7s;
  config.native_stream_answer_timeout = 11s;
  config.native_frame_write_timeout = 13s;
  return config;
}

class NativeStreamOnClock : public SessionHarness {
 protected:
  void start_lane(LaneScript script, std::chrono::nanoseconds session_open_timeout = 20s) {
    connection_ = std::make_shared<ScriptedLaneConnection>(clock_, script);
    auto plane = QuicNativePlane::create(connection_, distinct_limits(), NATIVE_STREAMS, QuicRole::Client, clock_);
    ASSERT_TRUE(plane);
    plane_ = *plane;
    auto settings = quick_settings();
    settings.stream_open_timeout = session_open_timeout;
    start(settings, NATIVE_STREAMS, 256 * 1024, plane_);
  }

  // Runs `body` with the test's clock driving the io_context.
  template <typename T>
  T run_on_clock(std::function<asio::awaitable<T>()> body) {
    auto call = std::make_shared<TestCall<T>>();
    call->body = std::move(body);
    start_call(call, run_call(call));
    io_.restart();
    clock_.run_until(io_, [&call] { return call->done; }, 1min);
    if (!call->done) {
      end_call(*call, 20s);
      throw std::runtime_error("test coroutine did not finish");
    }
    if (call->failure) std::rethrow_exception(call->failure);
    return std::move(*call->value);
  }

  zav::test::ManualClock clock_;
  std::shared_ptr<ScriptedLaneConnection> connection_;
  std::shared_ptr<QuicNativePlane> plane_;
};

asio::awaitable<std::string> open_error(std::shared_ptr<ClientSession> session) {
  auto opened = co_await session->open_stream(example_target());
  co_return opened ? std::string("opened") : opened.error().full_message();
}

struct OpenLimitCase {
  const char* name;
  LaneScript script;
  bool permits_taken;
  std::chrono::seconds session_open_timeout;
  const char* error;
  std::chrono::seconds after;
};

class NativeOpenLimit : public NativeStreamOnClock, public ::testing::WithParamInterface<OpenLimitCase> {};

// The permit, the QUIC stream and the preface share the plane's open limit; the answer waits for
// the plane's answer limit or the session's open limit, whichever is shorter.
TEST_P(NativeOpenLimit, EndsTheOpenAtItsDeadline) {
  const auto& c = GetParam();
  start_lane(c.script, c.session_open_timeout);
  auto& permits = plane_->stream_permits();
  if (c.permits_taken) {
    ASSERT_TRUE(permits.try_acquire(permits.total()));
  }
  const auto start = clock_.now();
  const auto error = run_on_clock<std::string>([session = session_] { return open_error(session); });
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(clock_.now() - start, c.after);
  if (c.permits_taken) permits.release(permits.total());
  EXPECT_EQ(permits.available(), permits.total()) << "the failed open kept its permit";
}

constexpr const char* OPEN_TIMED_OUT = "operation timed out during client stream open";
constexpr const char* ANSWER_TIMED_OUT = "operation timed out during QUIC-native STREAM_OPEN";

INSTANTIATE_TEST_SUITE_P(
    Limits, NativeOpenLimit,
    ::testing::Values(OpenLimitCase{"NoPermitComesFree", {}, true, 20s, OPEN_TIMED_OUT, 7s},
                      OpenLimitCase{"NoQuicStreamOpens", {.opens_stream = false}, false, 20s, OPEN_TIMED_OUT, 7s},
                      OpenLimitCase{"ThePrefaceFindsNoCredit", {.preface_has_credit = false}, false, 20s,
                                    OPEN_TIMED_OUT, 7s},
                      OpenLimitCase{"ThePeerDoesNotAnswer", {}, false, 20s, ANSWER_TIMED_OUT, 11s},
                      OpenLimitCase{"ThePeerDoesNotAnswerWithinTheSessionsLimit", {}, false, 3s, ANSWER_TIMED_OUT, 3s}),
    [](const auto& info) { return std::string(info.param.name); });

asio::awaitable<boost::system::error_code> open_write_and_read(std::shared_ptr<ClientSession> session) {
  auto opened = co_await session->open_stream(example_target());
  if (!opened) co_return asio::error::not_connected;
  const std::array<std::uint8_t, 10> bytes{};
  auto [written, n] = co_await opened->async_write_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (written) co_return written;
  std::array<std::uint8_t, 16> into{};
  auto [read, m] = co_await opened->async_read_some(asio::buffer(into), asio::as_tuple(asio::use_awaitable));
  co_return read;
}

// A data frame that finds no send credit ends the stream when the plane's frame write limit has
// passed: the QUIC stream is reset and the application's read sees the reset.
TEST_F(NativeStreamOnClock, AStalledFrameWriteResetsTheStreamAtItsDeadline) {
  start_lane({.later_writes_have_credit = false, .peer_answers = true});
  const auto read = run_on_clock<boost::system::error_code>([session = session_] {
    return open_write_and_read(session);
  });
  EXPECT_EQ(read, asio::error::connection_reset);
  ASSERT_TRUE(connection_->stalled_since() && connection_->ended_at());
  EXPECT_TRUE(connection_->reset());
  EXPECT_EQ(*connection_->ended_at() - *connection_->stalled_since(), 13s);
  const auto stopped = recorder_->find("isolated QUIC-native stream worker stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(field(*stopped, "error"), "operation timed out during logical stream frame write");
}

}  // namespace
}  // namespace zav::session
