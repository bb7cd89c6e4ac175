// A tunnel UDP flow's relay over a session whose server end the test scripts, on a manual clock:
// the relay waits on one event for both directions beside one idle alarm, so a reply that wakes
// it must reach the application and move the idle limit on, and the alarm must re-arm rather than
// end the flow at a deadline that traffic has moved.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "manual_clock.h"
#include "packet/udp_worker.h"
#include "session_harness.h"

namespace zav::packet {
namespace {

using namespace std::chrono_literals;
using namespace session::test;
using netstack::IpAddress;
using netstack::SocketAddress;

const FlowKey FLOW{SocketAddress{IpAddress::v4(10, 77, 77, 2), 40000}, SocketAddress{IpAddress::v4(192, 0, 2, 53), 53}};
constexpr auto IDLE_LIMIT = 15s;

asio::awaitable<void> relay_into(std::optional<FlowKey>& ended, std::shared_ptr<UdpQueue> datagrams,
                                 std::shared_ptr<UdpQueue> replies, std::shared_ptr<session::ClientSession> session,
                                 const Clock& clock) {
  ended = co_await relay_udp_vpn(FLOW, std::move(datagrams), std::move(replies), std::move(session), IDLE_LIMIT, clock);
}

std::vector<std::uint8_t> payload_of(const protocol::Frame& frame) {
  return {frame.payload().begin(), frame.payload().end()};
}

class UdpVpnRelayTest : public SessionHarness {
 protected:
  void offer(protocol::PayloadBuffer payload) {
    ASSERT_TRUE(datagrams_->offer(netstack::UdpMessage{std::move(payload), FLOW.first, FLOW.second}));
  }
  // The frame the relay sent for the flow's next datagram.
  std::vector<std::uint8_t> sent_datagram() {
    auto sent = read_frame_now();
    EXPECT_EQ(sent.type(), FrameType::UdpDatagram);
    return payload_of(sent);
  }
  // Lets whatever the clock woke run.
  void settle() {
    drive_until([] { return false; }, 30ms);
  }

  zav::test::ManualClock clock_;
  std::shared_ptr<UdpQueue> datagrams_ = std::make_shared<UdpQueue>(io_.get_executor(), UDP_FLOW_QUEUE);
  std::shared_ptr<UdpQueue> replies_ = std::make_shared<UdpQueue>(io_.get_executor(), UDP_REPLY_QUEUE);
};

TEST_F(UdpVpnRelayTest, AReplyWakesTheFlowWhileItWaitsOnItsIdleLimitAndMovesTheLimitOn) {
  start();
  offer({1, 2, 3});
  std::optional<FlowKey> ended;
  const auto relay = spawn(relay_into(ended, datagrams_, replies_, session_, clock_));
  const auto udp_open = read_frame_now();
  ASSERT_EQ(udp_open.type(), FrameType::UdpOpen);
  const auto association_id = udp_open.offset();
  EXPECT_EQ(sent_datagram(), (std::vector<std::uint8_t>{1, 2, 3}));

  clock_.advance(10s);
  server_send(frame(FrameType::UdpDatagram, association_id, 1, {4, 5, 6}));
  std::optional<netstack::UdpMessage> reply;
  const auto take = [&reply](boost::system::error_code, netstack::UdpMessage message) { reply = std::move(message); };
  drive_until([&] { return replies_->try_receive(take); }, 5s);
  ASSERT_TRUE(reply.has_value()) << "the reply did not wake the flow";
  EXPECT_EQ(reply->payload.to_vector(), (std::vector<std::uint8_t>{4, 5, 6}));
  EXPECT_EQ(reply->source, FLOW.second);
  EXPECT_EQ(reply->destination, FLOW.first);

  clock_.advance(5s);  // the limit as it stood before the reply
  settle();
  ASSERT_FALSE(ended.has_value()) << "the flow ended at a limit its reply had moved on";
  offer({7});
  EXPECT_EQ(sent_datagram(), (std::vector<std::uint8_t>{7}));

  clock_.advance(IDLE_LIMIT - 1s);  // past the re-armed alarm, short of the limit the datagram set
  settle();
  ASSERT_FALSE(ended.has_value()) << "the flow ended before its limit";
  clock_.advance(1s);
  drive_until([&] { return ended.has_value(); }, 5s);
  ASSERT_TRUE(ended.has_value()) << "the flow outlived its idle limit";
  EXPECT_EQ(*ended, FLOW);
  EXPECT_EQ(read_frame_now().type(), FrameType::UdpClose);
}

}  // namespace
}  // namespace zav::packet
