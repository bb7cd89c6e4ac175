// The packet loop's outcome rules on the loop itself, with one end of a socket pair (or of a pipe)
// in place of the TUN device and a session over an in-memory pipe: a stop ends the loop with
// success once its reader thread has let go of the adapter, and a reader thread that fails gives
// the loop its own error rather than "TUN reader stopped".
#include "packet/packet_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>

#include "session/duplex_pipe.h"
#include "session/session.h"

namespace zav::packet {
namespace {

using namespace std::chrono_literals;
using LoopResult = Result<void, ErrorSource>;

asio::awaitable<void> close_session(std::shared_ptr<session::ClientSession> session) {
  (void)co_await session->close();
}

class PacketLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [client, server] = session::make_duplex_pipe(io_.get_executor(), 64 * 1024);
    server_.emplace(std::move(server));
    auto created = session::ClientSession::create(io_.get_executor(), session::split_byte_stream(std::move(client)),
                                                  session::TransportSettings{}, session::SessionOptions{});
    ASSERT_TRUE(created) << created.error();
    context_ = std::make_shared<FlowContext>();
    context_->session = *created;
    context_->process_names = std::make_shared<ProcessNameCache>();
    context_->blocking = io_.get_executor();
    context_->relays = io_.get_executor();
  }
  void TearDown() override {
    if (!context_) return;
    auto closed = asio::co_spawn(io_, close_session(context_->session), asio::use_future);
    drive_until(closed, 5s);
  }

  // Runs the loop until it returns (at most 10 s); `stop_after` cancels its run token on the way.
  LoopResult run_loop(std::shared_ptr<platform::TunAdapter> adapter, std::optional<std::chrono::milliseconds> stop_after) {
    StopToken run;
    asio::steady_timer stop_timer(io_);
    if (stop_after) {
      stop_timer.expires_after(*stop_after);
      stop_timer.async_wait([run](boost::system::error_code) mutable { run.cancel(); });
    }
    auto outcome = asio::co_spawn(io_, run_packet_loop(io_.get_executor(), std::move(adapter), run, context_),
                                  asio::use_future);
    drive_until(outcome, 10s);
    if (outcome.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << "the packet loop did not return";
      run.cancel();
      drive_until(outcome, 10s);
    }
    return outcome.get();
  }

  template <typename Future>
  void drive_until(Future& future, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io_.restart();
    while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(10ms);
      if (io_.stopped()) io_.restart();
    }
  }

  asio::io_context io_;
  std::optional<session::DuplexPipeEnd> server_;
  std::shared_ptr<FlowContext> context_;
};

TEST_F(PacketLoopTest, AStopReturnsSuccessAfterTheReaderThreadLetGoOfTheAdapter) {
  int device[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, device), 0);
  auto adapter = platform::TunAdapter::adopt(device[0], "zav-test", 1, 0);
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run_loop(adapter, 50ms);
  EXPECT_TRUE(outcome) << outcome.error().chain();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  // The reader thread held the adapter until it ended; the loop joined it before returning.
  EXPECT_EQ(adapter.use_count(), 1);
  ::close(device[1]);
}

TEST_F(PacketLoopTest, TheReaderThreadsReceiveFailureIsTheOutcome) {
  // Reading the write end of a pipe fails at once, as a receive from a broken device does.
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_NONBLOCK | O_CLOEXEC), 0);
  auto adapter = platform::TunAdapter::adopt(pipe_ends[1], "zav-test", 1, 0);
  auto outcome = run_loop(adapter, std::nullopt);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Wintun receive failed");
  EXPECT_EQ(adapter.use_count(), 1);
  ::close(pipe_ends[0]);
}

}  // namespace
}  // namespace zav::packet
