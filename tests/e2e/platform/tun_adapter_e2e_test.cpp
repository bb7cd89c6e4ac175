// The TUN adapter, its configuration through the network helper and its reader thread, inside a
// network namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "common/byte_order.h"
#include "netns.h"
#include "test_sockets.h"
#include "packet/ipv6_reject.h"
#include "platform/network_helper.h"
#include "platform/tun_adapter.h"

namespace zav::platform {
namespace {

using namespace std::chrono_literals;
using namespace test;
using namespace ::zav::test;

bool send_udp(const char* address, std::uint16_t port, std::string_view payload) {
  return send_to(Socket(AF_INET, SOCK_DGRAM), ipv4_address(address, port), payload);
}

// An IPv4 UDP packet with a valid header checksum and no UDP checksum.
std::vector<std::uint8_t> ipv4_udp_packet(const char* source, const char* destination, std::uint16_t port,
                                          std::string_view payload) {
  std::vector<std::uint8_t> packet(28 + payload.size(), 0);
  packet[0] = 0x45;
  store_be16(&packet[2], static_cast<std::uint16_t>(packet.size()));
  packet[8] = 64;
  packet[9] = 17;
  ::inet_pton(AF_INET, source, &packet[12]);
  ::inet_pton(AF_INET, destination, &packet[16]);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum += load_be16(&packet[i]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  store_be16(&packet[10], static_cast<std::uint16_t>(~sum));
  store_be16(&packet[20], 7777);
  store_be16(&packet[22], port);
  store_be16(&packet[24], static_cast<std::uint16_t>(8 + payload.size()));
  std::memcpy(&packet[28], payload.data(), payload.size());
  return packet;
}

class TunAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZAV_REQUIRE_NETWORK_PRIVILEGES();
    ASSERT_TRUE(ns_.created());
    inside_.emplace(ns_);
    ASSERT_TRUE(inside_->entered());
  }
  void TearDown() override {
    adapter_.reset();
    inside_.reset();
  }

  void open_configured_adapter(TunOffload offload = TunOffload::Off) {
    auto opened = TunAdapter::open(DEFAULT_ADAPTER_NAME, offload);
    ASSERT_TRUE(opened) << opened.error().full_message();
    adapter_ = *opened;
    const auto configured = configure_tunnel_interface(adapter_->interface_index(), adapter_->name());
    ASSERT_TRUE(configured) << configured.error().full_message();
  }

  Netns ns_{"tun"};
  std::optional<ScopedNetns> inside_;
  std::shared_ptr<TunAdapter> adapter_;
};

TEST_F(TunAdapterTest, OpenConfigureAndRelease) {
  open_configured_adapter();
  EXPECT_EQ(adapter_->name(), "zav0");
  EXPECT_EQ(adapter_->interface_index(), ::if_nametoindex("zav0"));
  EXPECT_EQ(adapter_->luid(), adapter_->interface_index());

  EXPECT_NE(ns_.ip_output("link show dev zav0").find(" mtu 1280 "), std::string::npos);
  const std::string addresses = ns_.ip_output("-o address show dev zav0");
  EXPECT_NE(addresses.find("inet 10.77.77.2/32 "), std::string::npos) << addresses;
  EXPECT_NE(addresses.find("inet6 fd77:77:77::2/128 "), std::string::npos) << addresses;
  const std::string routes = ns_.ip_output("-4 route show dev zav0") + ns_.ip_output("-6 route show dev zav0");
  for (const char* route : {"0.0.0.0/1 scope link metric 1", "128.0.0.0/1 scope link metric 1", "::/1 metric 1",
                            "8000::/1 metric 1"}) {
    EXPECT_NE(routes.find(route), std::string::npos) << route << " in\n" << routes;
  }

  const auto duplicate = TunAdapter::open();
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "Wintun adapter creation failed");
  const auto bad_name = TunAdapter::open("zav 0");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message(), "invalid adapter name");

  // The script refuses an interface whose name is not the adapter's.
  const auto wrong_interface = configure_tunnel_interface(::if_nametoindex("lo"), "zav0");
  ASSERT_FALSE(wrong_interface);
  EXPECT_EQ(wrong_interface.error().message(), "network helper failed");

  std::shared_ptr<TunAdapter> second_holder = adapter_;
  adapter_.reset();
  EXPECT_NE(::if_nametoindex("zav0"), 0u);
  second_holder.reset();
  EXPECT_EQ(::if_nametoindex("zav0"), 0u);
  EXPECT_EQ(ns_.ip_output("-4 route show").find("0.0.0.0/1"), std::string::npos);
}

TEST_F(TunAdapterTest, SendWritesPacketsIntoTheSystem) {
  open_configured_adapter();
  Socket receiver(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(bind_to(receiver, ipv4_address("10.77.77.2", 6000)));

  EXPECT_TRUE(adapter_->send(std::vector<std::uint8_t>(10, 0x45)));  // too short: not written
  ASSERT_TRUE(adapter_->send(ipv4_udp_packet("10.9.9.9", "10.77.77.2", 6000, "ping")));
  char buffer[16];
  ASSERT_EQ(::recv(receiver.get(), buffer, sizeof buffer, 0), 4);
  EXPECT_EQ(std::string_view(buffer, 4), "ping");

  const auto refused = adapter_->send(std::vector<std::uint8_t>(20, 0));  // neither IPv4 nor IPv6
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Wintun send failed");
  EXPECT_EQ(refused.error().full_message(), "Wintun send failed: Invalid argument");
}

class TunReaderTest : public TunAdapterTest {
 protected:
  void start_reader(std::size_t capacity) {
    packets_ = std::make_shared<PacketChannel>(io_, capacity);
    reader_ = std::async(std::launch::async, run_tun_reader, stop_, adapter_, packets_, &packet::reject_ipv6);
  }
  void TearDown() override {
    stop_.cancel();
    if (reader_.valid()) reader_.wait();
    TunAdapterTest::TearDown();
  }

  // Takes every packet the channel holds after a short settling time.
  std::vector<PacketBuffer> take_packets(std::chrono::milliseconds settle = 300ms) {
    std::this_thread::sleep_for(settle);
    std::vector<PacketBuffer> taken;
    while (packets_->try_receive([&](boost::system::error_code, PacketBuffer packet) {
      taken.push_back(std::move(packet));
    })) {
    }
    return taken;
  }

  void expect_ipv6_refused_at_once();

  boost::asio::io_context io_;
  StopToken stop_;
  std::shared_ptr<PacketChannel> packets_;
  std::future<Result<void, PlatformError>> reader_;
};

TEST_F(TunReaderTest, ForwardsIpv4AndStopsOnCancellation) {
  open_configured_adapter();
  start_reader(PACKET_CHANNEL_CAPACITY);
  ASSERT_TRUE(send_udp("10.1.2.3", 9999, "hello"));
  const auto taken = take_packets();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0][0] >> 4, 4);
  EXPECT_EQ(taken[0].size(), 20u + 8 + 5);
  EXPECT_EQ(load_be32(&taken[0][16]), 0x0A010203u);

  const auto cancelled_at = std::chrono::steady_clock::now();
  stop_.cancel();
  ASSERT_EQ(reader_.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 500ms);
  EXPECT_TRUE(reader_.get());
}

TEST_F(TunReaderTest, FullChannelDropsAndClosedChannelEndsTheReader) {
  open_configured_adapter();
  start_reader(2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send_udp("10.1.2.3", 9999, "x"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reader_.wait_for(0s), std::future_status::timeout);  // still running
  EXPECT_EQ(take_packets(0ms).size(), 2u);

  packets_->close();
  ASSERT_TRUE(send_udp("10.1.2.3", 9999, "after close"));
  ASSERT_EQ(reader_.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(reader_.get());
}

// An application's IPv6 UDP send gets port unreachable and its IPv6 connect a reset, at once; no
// IPv6 packet reaches the loop.
void TunReaderTest::expect_ipv6_refused_at_once() {
  Socket udp(AF_INET6, SOCK_DGRAM);
  ASSERT_TRUE(connect_to(udp, ipv6_address("2001:db8::53", 53)));
  ASSERT_EQ(::send(udp.get(), "q", 1, 0), 1);
  char buffer[16];
  EXPECT_EQ(::recv(udp.get(), buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, ECONNREFUSED);

  Socket tcp(AF_INET6, SOCK_STREAM);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(connect_to(tcp, ipv6_address("2001:db8::80", 80)));
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  const std::size_t header = adapter_->frame_header_size();
  for (const auto& frame : take_packets(0ms)) EXPECT_EQ(frame.at(header) >> 4, 4);
}

TEST_F(TunReaderTest, Ipv6IsRefusedAtOnce) {
  open_configured_adapter();
  start_reader(PACKET_CHANNEL_CAPACITY);
  expect_ipv6_refused_at_once();
  EXPECT_EQ(reader_.wait_for(0s), std::future_status::timeout);
}

// With offloads each packet crosses the device behind a virtio-net header, both ways.
TEST_F(TunReaderTest, OffloadDeviceCarriesFramesBothWays) {
  open_configured_adapter(TunOffload::On);
  ASSERT_EQ(adapter_->frame_header_size(), TUN_OFFLOAD_HEADER_SIZE);
  start_reader(PACKET_CHANNEL_CAPACITY);
  ASSERT_TRUE(send_udp("10.1.2.3", 9999, "hello"));
  const auto taken = take_packets();
  ASSERT_EQ(taken.size(), 1u);
  ASSERT_EQ(taken[0].size(), TUN_OFFLOAD_HEADER_SIZE + 20 + 8 + 5);
  EXPECT_EQ(taken[0][TUN_OFFLOAD_HEADER_SIZE] >> 4, 4);
  EXPECT_EQ(load_be32(&taken[0][TUN_OFFLOAD_HEADER_SIZE + 16]), 0x0A010203u);

  Socket receiver(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(bind_to(receiver, ipv4_address("10.77.77.2", 6000)));
  std::vector<std::uint8_t> frame(TUN_OFFLOAD_HEADER_SIZE, 0);  // nothing to offload
  const auto packet = ipv4_udp_packet("10.9.9.9", "10.77.77.2", 6000, "ping");
  frame.insert(frame.end(), packet.begin(), packet.end());
  ASSERT_TRUE(adapter_->send(frame));
  char buffer[16];
  ASSERT_EQ(::recv(receiver.get(), buffer, sizeof buffer, 0), 4);
  EXPECT_EQ(std::string_view(buffer, 4), "ping");

  expect_ipv6_refused_at_once();
  EXPECT_EQ(reader_.wait_for(0s), std::future_status::timeout);
}

}  // namespace
}  // namespace zav::platform
