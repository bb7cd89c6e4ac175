// The stack against the Linux kernel's TCP: real client sockets in one namespace talk through the
// harness (TUN + our stack + kernel-socket relay) to real servers in another namespace. Every
// case runs twice: on a plain TUN and on one with checksum and segmentation offloads.
#include <type_traits>

#include "peers.h"

namespace zav::netstack::e2e {
namespace {

// Both device structs feed the typed suite at compile time. TAG ends up in namespace and veth
// names such as "zna" + pid + "n", so it must differ between topologies alive in one process and
// stay short: Linux caps interface names at 15 characters.
struct PlainDevice {
  static constexpr const char* TAG = "n";
  static constexpr const char* ARGS = "";
};
struct OffloadDevice {
  static constexpr const char* TAG = "o";
  static constexpr const char* ARGS = "--offload";
};

// Each Device instantiation has its own static topology and servers, built once and shared by its
// tests. Tests must therefore cope with what earlier ones left behind, such as a counter that is
// not zero.
template <typename Device>
class NetstackRealPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A skip belongs to a test, so this only leaves the pointers null; SetUp then reports the skip
    // for each test.
    if (!can_run_namespace_tests()) return;
    topology_ = std::make_unique<Topology>(Device::TAG, Device::ARGS);
    // Servers need the server namespace, so a failed topology leaves servers_ null, and SetUp
    // fails on the topology first.
    if (topology_->ok()) servers_ = std::make_unique<Servers>(topology_->server);
  }
  static void TearDownTestSuite() {
    // Servers go first, because destroying the topology stops the harness and deletes the
    // namespace they were created for.
    servers_.reset();
    topology_.reset();
  }

  void SetUp() override {
    if (!can_run_namespace_tests()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_TRUE(topology_ && topology_->ok()) << "namespace setup failed";
    ASSERT_TRUE(servers_ && servers_->ok()) << "server setup failed";
  }

  static Fd connect_app(const char* address = "100.64.1.1", std::uint16_t port = 80) {
    return connect_from(*topology_, address, port);
  }

  static inline std::unique_ptr<Topology> topology_;
  static inline std::unique_ptr<Servers> servers_;
};

class DeviceName {
 public:
  template <typename Device>
  static std::string GetName(int) {
    // Test names read NetstackRealPeer/Offload instead of carrying a type index.
    return std::is_same_v<Device, OffloadDevice> ? "Offload" : "Plain";
  }
};
using Devices = ::testing::Types<PlainDevice, OffloadDevice>;
TYPED_TEST_SUITE(NetstackRealPeer, Devices, DeviceName);

TYPED_TEST(NetstackRealPeer, BulkTransferBothDirectionsIsIntact) {
  Fd up = this->connect_app();
  ASSERT_TRUE(up.valid());
  EXPECT_TRUE(echo_round_trip(up.get(), 32u << 20));
  Fd down = this->connect_app("100.64.7.7", 8443);
  ASSERT_TRUE(down.valid());
  bool intact = true;
  // The count is compared as a signed 64-bit value, 33554432 here; the content is judged
  // separately through `intact`.
  EXPECT_EQ(download(down.get(), 32u << 20, &intact), 32ll << 20);
  EXPECT_TRUE(intact);
}

TYPED_TEST(NetstackRealPeer, ManyParallelConnectionsToManyDestinations) {
  constexpr int CONNECTIONS = 200;
  constexpr std::size_t SIZE = 16384;
  std::vector<Fd> connections;
  for (int i = 0; i < CONNECTIONS; ++i) {
    std::string address = "100.64." + std::to_string(i / 200 + 10) + "." + std::to_string(i % 200 + 1);
    connections.push_back(this->connect_app(address.c_str(), static_cast<std::uint16_t>(1000 + i)));
    ASSERT_TRUE(connections.back().valid()) << i;
  }
  // All requests first (each fits the socket buffers), then every answer.
  std::vector<std::uint8_t> request(SIZE + 1);
  request[0] = 'E';
  fill_pattern(request.data() + 1, SIZE, 0);
  for (auto& c : connections) {
    ASSERT_TRUE(send_all(c.get(), request.data(), request.size()));
    ::shutdown(c.get(), SHUT_WR);
  }
  int intact_count = 0;
  for (auto& c : connections) {
    std::uint64_t from = 0;
    bool intact = true;
    // A connection counts only with the full length and the right pattern. The leading 'E' is not
    // part of the answer: 16385 bytes go out and 16384 come back.
    if (drain(c.get(), &from, &intact) == static_cast<long long>(SIZE) && intact) ++intact_count;
  }
  EXPECT_EQ(intact_count, CONNECTIONS);
}

TYPED_TEST(NetstackRealPeer, HalfCloseFromTheApplication) {
  Fd c = this->connect_app();
  ASSERT_TRUE(c.valid());
  std::vector<std::uint8_t> request(100001);
  request[0] = 'E';
  fill_pattern(request.data() + 1, 100000, 0);
  ASSERT_TRUE(send_all(c.get(), request.data(), request.size()));
  ::shutdown(c.get(), SHUT_WR);
  // The pause lets our FIN cross the stack before the answer is read, so a stack that dropped the
  // whole connection on FIN would fail the count below.
  std::this_thread::sleep_for(200ms);  // the answer flows after our FIN
  std::uint64_t from = 0;
  bool intact = true;
  EXPECT_EQ(drain(c.get(), &from, &intact), 100000);
  EXPECT_TRUE(intact);
}

TYPED_TEST(NetstackRealPeer, HalfCloseFromTheServer) {
  // -1 marks "not reported yet". It must be set before connecting, or a value from an earlier test
  // could end the wait below too early.
  this->servers_->bytes_after_half_close = -1;
  Fd c = this->connect_app();
  ASSERT_TRUE(c.valid());
  bool intact = true;
  EXPECT_EQ(download(c.get(), 100000, &intact), 100000);  // ends with the server's FIN
  EXPECT_TRUE(intact);
  std::vector<std::uint8_t> late(5000, 0x42);
  EXPECT_TRUE(send_all(c.get(), late.data(), late.size()));  // the other direction still works
  c.reset();
  // Polls for at most 5 s (100 times 50 ms), since the server's count arrives some time after the
  // close.
  for (int i = 0; i < 100 && this->servers_->bytes_after_half_close < 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(this->servers_->bytes_after_half_close.load(), 5000);
}

TYPED_TEST(NetstackRealPeer, ResetsTravelBothWays) {
  // The counter lives as long as the suite's servers, so the test checks for an increase of one
  // and not for an absolute value.
  const int before = this->servers_->resets_seen;
  Fd c = this->connect_app();
  ASSERT_TRUE(c.valid());
  const std::uint8_t wait[2] = {'W', 1};
  ASSERT_TRUE(send_all(c.get(), wait, 2));
  // Gives the two bytes time to reach the server through the relay, so that the reset hits an
  // established connection there.
  std::this_thread::sleep_for(100ms);
  // Linger on with a zero timeout makes close() send RST instead of FIN.
  linger hard{1, 0};
  ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  c.reset();  // the application resets
  for (int i = 0; i < 100 && this->servers_->resets_seen == before; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(this->servers_->resets_seen, before + 1);

  Fd r = this->connect_app();
  ASSERT_TRUE(r.valid());
  const std::uint8_t reset = 'R';
  ASSERT_TRUE(send_all(r.get(), &reset, 1));
  EXPECT_EQ(drain(r.get()), -ECONNRESET);  // the server's reset reaches the application
}

TYPED_TEST(NetstackRealPeer, SlowReaderThatLaterDrains) {
  Fd c = this->connect_app();
  ASSERT_TRUE(c.valid());
  // Linux doubles this to 32 KiB, still 128 times less than the 4 MiB to come, so unread data soon
  // fills the buffer.
  int small = 16384;
  ::setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  bool intact = true;
  EXPECT_EQ(download(c.get(), 4u << 20, &intact, 3000ms), 4ll << 20);  // windows close, probes follow
  EXPECT_TRUE(intact);
}

TYPED_TEST(NetstackRealPeer, UdpRequestAndResponse) {
  // Only the socket() call runs inside the app namespace. The socket stays bound to it, so the
  // later calls work from the test's own namespace.
  Fd u(in_namespace(this->topology_->app, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
  ASSERT_TRUE(u.valid());
  set_socket_timeouts(u.get(), 5s);
  sockaddr_in to = ipv4_address("100.64.5.5", 53);
  for (int i = 0; i < 20; ++i) {
    std::string message = "datagram " + std::to_string(i);
    ASSERT_EQ(::sendto(u.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(message.size()));
    char buffer[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(u.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    ASSERT_EQ(n, static_cast<ssize_t>(message.size())) << i;
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), message);
    EXPECT_EQ(from.sin_addr.s_addr, to.sin_addr.s_addr);
    EXPECT_EQ(from.sin_port, to.sin_port);
  }
}

// Loss is set by a harness argument, so each run builds its own topology and cannot share the one
// above.
class NetstackLossyPath : public ::testing::TestWithParam<bool> {};

TEST_P(NetstackLossyPath, TransfersCompleteIntactDespiteLoss) {
  if (!can_run_namespace_tests()) GTEST_SKIP() << "needs root and /dev/net/tun";
  // With offloads a lost packet may be a whole super-segment of up to 64 KiB.
  Topology topology(GetParam() ? "lo" : "l", GetParam() ? "--drop-percent 3 --offload" : "--drop-percent 3");
  ASSERT_TRUE(topology.ok());
  Servers servers(topology.server);
  ASSERT_TRUE(servers.ok());
  // Packets are dropped in both directions: the kernel's retransmissions repair what it sent,
  // ours (time-outs and fast retransmit) what the stack sent.
  Fd up = connect_from(topology, "100.64.3.3", 443);
  ASSERT_TRUE(up.valid());
  EXPECT_TRUE(echo_round_trip(up.get(), 2u << 20));
  Fd down = connect_from(topology, "100.64.3.4", 443);
  ASSERT_TRUE(down.valid());
  bool intact = true;
  EXPECT_EQ(download(down.get(), 4u << 20, &intact), 4ll << 20);
  EXPECT_TRUE(intact);
}

INSTANTIATE_TEST_SUITE_P(Devices, NetstackLossyPath, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Offload" : "Plain"; });

}  // namespace
}  // namespace zav::netstack::e2e
