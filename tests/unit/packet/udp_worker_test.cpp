// The UDP worker over a real bridge, with direct flows to echo sockets on loopback: datagrams are
// grouped into flows by source and destination, replies come back with the addresses swapped, and
// an idle flow ends so that the next datagram starts a new one.
#include "packet/udp_worker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

#include "manual_clock.h"
#include "netstack/udp_wire.h"
#include "portable.h"

namespace zav::packet {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using netstack::IpAddress;
using netstack::Packet;
using netstack::SocketAddress;

const SocketAddress APPLICATION{IpAddress::v4(10, 77, 77, 2), 40000};
const SocketAddress OTHER_APPLICATION{IpAddress::v4(10, 77, 77, 2), 40001};

// A loopback socket that answers every datagram with its payload and remembers who sent it.
struct EchoSocket {
  explicit EchoSocket(asio::io_context& io) : socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}
  SocketAddress address() const { return {IpAddress::v4(127, 0, 0, 1), socket.local_endpoint().port()}; }

  udp::socket socket;
  std::set<std::uint16_t> sender_ports;
};

asio::awaitable<void> echo(EchoSocket& echo_socket) {
  std::vector<std::uint8_t> buffer(2048);
  for (;;) {
    udp::endpoint sender;
    auto [error, got] =
        co_await echo_socket.socket.async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    echo_socket.sender_ports.insert(sender.port());
    co_await echo_socket.socket.async_send_to(asio::buffer(buffer.data(), got), sender,
                                              asio::as_tuple(asio::use_awaitable));
  }
}

struct Reply {
  SocketAddress source;
  SocketAddress destination;
  std::string payload;
};

class UdpWorkerTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!test::can_pin_sockets()) GTEST_SKIP() << "pinning sockets to an interface needs CAP_NET_RAW";
    auto netstack = netstack::build_netstack(io_.get_executor(), {});
    ASSERT_TRUE(netstack);
    auto [inbound, outbound] = std::move(netstack->bridge).split();
    inbound_.emplace(std::move(inbound));
    outbound_.emplace(std::move(outbound));
    runner_.emplace(std::move(netstack->runner));
    endpoint_.emplace(std::move(netstack->udp));

    config::SplitRules rules;
    rules.bypass_cidrs = {"127.0.0.0/8"};  // every flow here goes direct
    auto context = std::make_shared<FlowContext>();
    context->physical_interface = std::make_shared<std::atomic<std::uint32_t>>(test::loopback_interface_index());
    context->split = std::make_shared<config::SplitConfig>(std::move(rules));
    context->process_names = std::make_shared<ProcessNameCache>();
    context->blocking = io_.get_executor();
    context_ = context;
  }

  asio::awaitable<void> send(const SocketAddress& from, const SocketAddress& to, std::string_view payload) {
    Packet packet;
    EXPECT_TRUE(netstack::build_udp_packet(packet, from, to,
                                           {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}));
    EXPECT_TRUE(co_await inbound_->send(std::move(packet)));
  }

  asio::awaitable<std::optional<Reply>> next_reply() {
    auto packet = co_await with_timeout(outbound_->next(), 5s);
    if (!packet || !*packet) co_return std::nullopt;
    auto ip = netstack::parse_ip_packet(**packet);
    if (!ip) co_return std::nullopt;
    auto datagram = netstack::parse_udp_datagram(*ip);
    if (!datagram) co_return std::nullopt;
    co_return Reply{{ip->source, datagram->source_port},
                    {ip->destination, datagram->destination_port},
                    std::string(datagram->payload.begin(), datagram->payload.end())};
  }

  // Runs the runner, the worker (idle limit `idle`) and `body`; the body's end stops everything.
  template <typename Body>
  void run(Body body, std::chrono::milliseconds idle) {
    asio::co_spawn(io_, runner_->run(), asio::detached);
    auto worker = asio::co_spawn(io_, run_udp_worker(std::move(*endpoint_), context_, {idle, idle}), asio::use_future);
    asio::co_spawn(io_, finish(body(), this), asio::detached);
    io_.run();
    EXPECT_EQ(worker.get(), "UDP extraction stopped");
  }

  // Dropping the inbound half at the end ends the runner and then the worker.
  static asio::awaitable<void> finish(asio::awaitable<void> body, UdpWorkerTest* test) {
    const bool in_time = co_await with_timeout(std::move(body), 20s);
    EXPECT_TRUE(in_time) << "the test body timed out";
    test->inbound_.reset();
  }

  asio::io_context io_;
  std::optional<netstack::IpBridgeInbound> inbound_;
  std::optional<netstack::IpBridgeOutbound> outbound_;
  std::optional<netstack::TcpRunner> runner_;
  std::optional<netstack::UdpEndpoint> endpoint_;
  std::shared_ptr<const FlowContext> context_;
};

asio::awaitable<void> flows_by_source_and_destination(UdpWorkerTest* test, EchoSocket* first, EchoSocket* second) {
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, echo(*first), asio::detached);
  asio::co_spawn(executor, echo(*second), asio::detached);
  const struct {
    SocketAddress from;
    SocketAddress to;
    const char* payload;
  } datagrams[] = {
      {APPLICATION, first->address(), "one"},
      {APPLICATION, first->address(), "two"},            // the same flow
      {APPLICATION, second->address(), "three"},         // another destination: a second flow
      {OTHER_APPLICATION, first->address(), "four"},      // another source: a third flow
  };
  for (const auto& datagram : datagrams) {
    co_await test->send(datagram.from, datagram.to, datagram.payload);
    const auto reply = co_await test->next_reply();
    EXPECT_TRUE(reply);
    if (!reply) co_return;
    EXPECT_EQ(reply->payload, datagram.payload);
    EXPECT_EQ(reply->source, datagram.to) << "a reply comes from the flow's destination";
    EXPECT_EQ(reply->destination, datagram.from);
  }
  EXPECT_EQ(first->sender_ports.size(), 2u) << "one socket per flow";
  EXPECT_EQ(second->sender_ports.size(), 1u);
  first->socket.close();
  second->socket.close();
}

TEST_F(UdpWorkerTest, DatagramsShareAFlowBySourceAndDestination) {
  EchoSocket first(io_), second(io_);
  run([&] { return flows_by_source_and_destination(this, &first, &second); }, 10s);
}

asio::awaitable<void> idle_flow_ends(UdpWorkerTest* test, EchoSocket* echo_socket) {
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, echo(*echo_socket), asio::detached);
  for (const char* payload : {"before", "still alive", "after the idle limit"}) {
    co_await test->send(APPLICATION, echo_socket->address(), payload);
    const auto reply = co_await test->next_reply();
    EXPECT_TRUE(reply && reply->payload == payload);
    // Traffic within the limit keeps the flow; the last pause is longer than the limit.
    co_await sleep_for(std::string_view(payload) == "before" ? 100ms : 600ms);
  }
  EXPECT_EQ(echo_socket->sender_ports.size(), 2u) << "the idle flow ended and the next datagram started another";
  echo_socket->socket.close();
}

TEST_F(UdpWorkerTest, IdleFlowEndsAndTheNextDatagramStartsANewOne) {
  EchoSocket echo_socket(io_);
  run([&] { return idle_flow_ends(this, &echo_socket); }, 300ms);
}

// Without traffic a relay ends exactly at its idle limit, measured on the clock it was given.
TEST(UdpRelayIdleTest, EndsAtTheIdleLimitOnItsClock) {
  asio::io_context io;
  test::ManualClock clock;
  udp::socket peer(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  udp::socket socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  socket.connect(peer.local_endpoint());
  auto datagrams = std::make_shared<UdpQueue>(io, UDP_FLOW_QUEUE);
  auto replies = std::make_shared<UdpQueue>(io, UDP_REPLY_QUEUE);
  const auto start = clock.now();
  auto relay = asio::co_spawn(io, relay_udp_socket({APPLICATION, OTHER_APPLICATION}, datagrams, replies, socket,
                                                   UdpIdleLimits{}.other, clock),
                              asio::use_future);
  clock.run(io, 5min);
  ASSERT_EQ(relay.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(relay.get(), (FlowKey{APPLICATION, OTHER_APPLICATION}));
  EXPECT_EQ(clock.now() - start, UdpIdleLimits{}.other);
}

}  // namespace
}  // namespace zav::packet
