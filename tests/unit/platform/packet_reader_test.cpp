#include "platform/packet_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>

namespace zav::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes packet_of(std::uint8_t first_byte, std::size_t size) {
  Bytes packet(size, 0);
  packet[0] = first_byte;
  return packet;
}

// Hands out a script of packets, then cancels the reader (or fails, when told to).
class ScriptedDevice {
 public:
  ScriptedDevice(std::deque<Bytes> script, StopToken done) : script_(std::move(script)), done_(std::move(done)) {}

  Result<std::optional<std::size_t>, PlatformError> receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds) {
    if (script_.empty()) {
      if (fail_receive_at_end) return unexpected(PlatformError(PlatformErrorKind::ReceiveFailed));
      done_.cancel();
      return std::optional<std::size_t>();
    }
    Bytes next = std::move(script_.front());
    script_.pop_front();
    const std::size_t size = std::min(next.size(), buffer.size());
    std::copy_n(next.begin(), size, buffer.begin());
    return std::optional<std::size_t>(size);
  }

  Result<void, PlatformError> send(std::span<const std::uint8_t> packet) {
    sent.emplace_back(packet.begin(), packet.end());
    if (fail_send) return unexpected(PlatformError(PlatformErrorKind::SendFailed));
    return {};
  }

  std::size_t frame_header_size() const { return header; }

  std::size_t header = 0;  // the device frame's header in front of each packet
  bool fail_receive_at_end = false;
  bool fail_send = false;
  std::vector<Bytes> sent;

 private:
  std::deque<Bytes> script_;
  StopToken done_;
};

std::optional<Bytes> echo_first_byte(std::span<const std::uint8_t> packet) { return Bytes{packet[0]}; }
std::optional<Bytes> no_reply(std::span<const std::uint8_t>) { return std::nullopt; }

std::vector<Bytes> drain(PacketChannel& channel) {
  std::vector<Bytes> taken;
  while (channel.try_receive([&](boost::system::error_code, PacketBuffer packet) { taken.push_back(std::move(packet)); })) {
  }
  return taken;
}

class PacketReaderTest : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  StopToken stop_;
};

TEST_F(PacketReaderTest, DispatchesOnVersionAndIgnoresOddSizes) {
  PacketChannel channel(io_, PACKET_CHANNEL_CAPACITY);
  ScriptedDevice device({packet_of(0x45, 19), packet_of(0x45, 20), packet_of(0x60, 40), packet_of(0x00, 40),
                         packet_of(0x45, 65536), packet_of(0x45, 65535)},
                        stop_);
  ASSERT_TRUE(read_packets(stop_, device, channel, &echo_first_byte));
  const auto forwarded = drain(channel);
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[0].size(), 20u);
  EXPECT_EQ(forwarded[1].size(), 65535u);
  EXPECT_EQ(device.sent, std::vector<Bytes>{Bytes{0x60}});  // only the IPv6 packet was answered
}

// Frames behind a 10-byte header (with its first byte set, so a reader that dispatched on it would
// see neither version): the sizes count from the IP packet, IPv4 frames go on whole, and an IPv6
// answer goes out behind a header of zeros.
TEST_F(PacketReaderTest, FramedDeviceDispatchesOnThePacketBehindTheHeader) {
  auto framed = [](std::uint8_t first_byte, std::size_t size) {
    Bytes frame(10, 0x01);
    const Bytes packet = packet_of(first_byte, size);
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
  };
  PacketChannel channel(io_, PACKET_CHANNEL_CAPACITY);
  ScriptedDevice device({Bytes(9, 0x45), framed(0x45, 19), framed(0x45, 20), framed(0x60, 40), framed(0x45, 65536),
                         framed(0x45, 65535)},
                        stop_);
  device.header = 10;
  ASSERT_TRUE(read_packets(stop_, device, channel, &echo_first_byte));
  const auto forwarded = drain(channel);
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[0], framed(0x45, 20));
  EXPECT_EQ(forwarded[1].size(), 10u + 65535);
  Bytes answer(10, 0);
  answer.push_back(0x60);
  EXPECT_EQ(device.sent, std::vector<Bytes>{answer});
}

TEST_F(PacketReaderTest, FullChannelDropsAndClosedChannelEnds) {
  PacketChannel full(io_, 1);
  ScriptedDevice device({packet_of(0x45, 20), packet_of(0x46, 20), packet_of(0x47, 20)}, stop_);
  ASSERT_TRUE(read_packets(stop_, device, full, &no_reply));
  EXPECT_EQ(drain(full).size(), 1u);

  PacketChannel closed(io_, 4);
  closed.close();
  StopToken never;
  ScriptedDevice endless({packet_of(0x45, 20)}, StopToken());
  endless.fail_receive_at_end = true;  // would fail if the reader went on
  EXPECT_TRUE(read_packets(never, endless, closed, &no_reply));
}

TEST_F(PacketReaderTest, ErrorsEndTheLoop) {
  PacketChannel channel(io_, 4);
  ScriptedDevice failing_send({packet_of(0x60, 40), packet_of(0x45, 20)}, stop_);
  failing_send.fail_send = true;
  const auto send_error = read_packets(stop_, failing_send, channel, &echo_first_byte);
  ASSERT_FALSE(send_error);
  EXPECT_EQ(send_error.error().message(), "Wintun send failed");
  EXPECT_TRUE(drain(channel).empty());

  ScriptedDevice failing_receive({}, stop_);
  failing_receive.fail_receive_at_end = true;
  const auto receive_error = read_packets(stop_, failing_receive, channel, &no_reply);
  ASSERT_FALSE(receive_error);
  EXPECT_EQ(receive_error.error().message(), "Wintun receive failed");
}

TEST_F(PacketReaderTest, CancelledBeforeTheFirstReceive) {
  PacketChannel channel(io_, 4);
  ScriptedDevice device({packet_of(0x45, 20)}, stop_);
  stop_.cancel();
  ASSERT_TRUE(read_packets(stop_, device, channel, &no_reply));
  EXPECT_TRUE(drain(channel).empty());
}

}  // namespace
}  // namespace zav::platform
