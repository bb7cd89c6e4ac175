#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "platform/tun_adapter.h"

namespace zav::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes packet_of(std::uint8_t first_byte, std::size_t size) {
  Bytes packet(size, 0);
  packet[0] = first_byte;
  return packet;
}

// An answer the adapter writes (it skips packets under 20 bytes).
std::optional<Bytes> answer_ipv6(std::span<const std::uint8_t> packet) { return packet_of(packet[0], 20); }

// The reader on an adapter over one end of a datagram socket pair, with the test at the other end.
class TunLoopReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    adapter_ = TunAdapter::adopt(ends[0], "zav-test", 1, 0);
    peer_ = ends[1];
  }
  void TearDown() override { ::close(peer_); }

  std::future<Result<void, PlatformError>> start(FrameSink sink) {
    return asio::co_spawn(io_, read_tun_frames_on_loop(stop_, adapter_, std::move(sink), answer_ipv6),
                          asio::use_future);
  }
  void write(const Bytes& frame) { ASSERT_EQ(::write(peer_, frame.data(), frame.size()), ssize_t(frame.size())); }
  // Runs the loop until `done` holds or `limit` passes.
  template <typename Done>
  void run_until(Done done, std::chrono::milliseconds limit = 2s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(10ms);
      if (io_.stopped()) io_.restart();
    }
  }

  asio::io_context io_;
  std::shared_ptr<TunAdapter> adapter_;
  int peer_ = -1;
  StopToken stop_;
};

TEST_F(TunLoopReaderTest, DeliversWhatArrivesAnswersIpv6AndEndsAtOnceOnCancel) {
  std::vector<Bytes> delivered;
  auto ended = start([&delivered](std::span<const std::uint8_t> frame) {
    delivered.emplace_back(frame.begin(), frame.end());
    return true;
  });
  run_until([] { return false; }, 50ms);  // waiting in the reactor, nothing to read
  // More frames at once than one turn reads: the rest must not wait for a new arrival.
  const std::size_t burst = LOOP_READ_BATCH * 2 + 3;
  for (std::size_t i = 0; i < burst; ++i) write(packet_of(0x45, 20 + i));
  write(packet_of(0x45, 10));  // too short: dropped
  write(packet_of(0x60, 40));  // IPv6: answered on the device
  run_until([&] { return delivered.size() == burst; });
  ASSERT_EQ(delivered.size(), burst);
  for (std::size_t i = 0; i < burst; ++i) EXPECT_EQ(delivered[i].size(), 20 + i);

  std::uint8_t answer[64];
  run_until([&] { return ::recv(peer_, answer, sizeof answer, MSG_PEEK | MSG_DONTWAIT) > 0; });
  ASSERT_EQ(::recv(peer_, answer, sizeof answer, MSG_DONTWAIT), 20);
  EXPECT_EQ(answer[0], 0x60);

  stop_.cancel();
  run_until([&] { return ended.wait_for(0s) == std::future_status::ready; });
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  EXPECT_EQ(adapter_.use_count(), 1);  // let go of the adapter, whose descriptor stays open
  write(packet_of(0x45, 20));
}

TEST_F(TunLoopReaderTest, ARefusingSinkEndsTheReadAndAReceiveErrorIsItsOutcome) {
  auto refused = start([](std::span<const std::uint8_t>) { return false; });
  write(packet_of(0x45, 20));
  run_until([&] { return refused.wait_for(0s) == std::future_status::ready; });
  ASSERT_EQ(refused.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(refused.get());

  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_NONBLOCK | O_CLOEXEC), 0);
  adapter_ = TunAdapter::adopt(pipe_ends[1], "zav-test", 1, 0);  // reading a write end fails at once
  auto failed = start([](std::span<const std::uint8_t>) { return true; });
  run_until([&] { return failed.wait_for(0s) == std::future_status::ready; });
  ASSERT_EQ(failed.wait_for(0s), std::future_status::ready);
  auto outcome = failed.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Wintun receive failed");
  ::close(pipe_ends[0]);
}

}  // namespace
}  // namespace zav::platform
