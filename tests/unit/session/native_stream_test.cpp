// Opening native streams over a fake QUIC connection that opens none: what an opener that is
// cancelled part way leaves behind.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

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

}  // namespace
}  // namespace zav::session
