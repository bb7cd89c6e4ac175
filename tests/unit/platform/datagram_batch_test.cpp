#include "platform/datagram_batch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

namespace zav::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// More datagrams than one system call takes, each of its own length, arrive whole and in order.
TEST(DatagramBatchTest, SendsEveryDatagramInOrder) {
  asio::io_context io;
  udp::socket receiver(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  udp::socket sender(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  sender.non_blocking(true);
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<std::span<const std::uint8_t>> datagrams;
  for (std::size_t i = 1; i <= 100; ++i) payloads.emplace_back(i, static_cast<std::uint8_t>(i));
  for (const auto& payload : payloads) datagrams.emplace_back(payload);

  ASSERT_EQ(send_datagrams(sender.native_handle(), datagrams, receiver.local_endpoint()), datagrams.size());

  std::vector<std::uint8_t> buffer(256);
  for (const auto& payload : payloads) {
    udp::endpoint from;
    const std::size_t n = receiver.receive_from(asio::buffer(buffer), from);
    ASSERT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), payload);
    EXPECT_EQ(from, sender.local_endpoint());
  }
  EXPECT_EQ(send_datagrams(sender.native_handle(), {}, receiver.local_endpoint()), 0u);
}

// A failure other than a full socket loses the datagrams rather than keeping them for later.
TEST(DatagramBatchTest, AFailedSendCountsTheDatagramsAsGone) {
  asio::io_context io;
  udp::socket receiver(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::vector<std::uint8_t> payload(8, 1);
  const std::vector<std::span<const std::uint8_t>> datagrams(3, std::span<const std::uint8_t>(payload));
  EXPECT_EQ(send_datagrams(static_cast<NativeSocket>(-1), datagrams, receiver.local_endpoint()), 3u);
}

}  // namespace
}  // namespace zav::platform
