// The UDP worker over a real bridge, with direct flows to echo sockets on loopback: datagrams are
// grouped into flows by source and destination, replies come back with the addresses swapped, and
// an idle flow ends so that the next datagram starts a new one.
#include "packet/udp_worker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "manual_clock.h"
#include "worker_fixture.h"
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

// The application's side of the bridge: datagrams in, replies out.
class UdpBridgeTest : public test::WorkerTest {
 public:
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

};

class UdpWorkerTest : public UdpBridgeTest {
 public:
  void SetUp() override {
    if (!zav::test::can_pin_sockets()) GTEST_SKIP() << "pinning sockets to an interface needs CAP_NET_RAW";
    UdpBridgeTest::SetUp();
    config::SplitRules rules;
    rules.bypass_cidrs = {"127.0.0.0/8"};  // every flow here goes direct
    auto context = std::make_shared<FlowContext>();
    context->physical_interface = std::make_shared<std::atomic<std::uint32_t>>(zav::test::loopback_interface_index());
    context->split = std::make_shared<config::SplitConfig>(std::move(rules));
    context->process_names = std::make_shared<ProcessNameCache>();
    context->blocking = io_.get_executor();
    context->relays = io_.get_executor();
    context_ = context;
  }

  // Runs the worker with direct flows (idle limit `idle`) beside `body`.
  void run(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds idle) {
    EXPECT_EQ(run_worker(run_udp_worker(std::move(*endpoint_), context_, {idle, idle}), std::move(body)),
              "UDP extraction stopped");
  }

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

// The worker with relays the tests script, which need no sockets.
class UdpFlowsTest : public UdpBridgeTest {
 public:
  std::string run(UdpRelayStarter start, std::function<asio::awaitable<void>()> body) {
    return run_beside(io_.get_executor(), std::move(start), std::move(body));
  }
  // With the relays on `relays` rather than the worker's loop.
  std::string run_beside(asio::any_io_executor relays, UdpRelayStarter start,
                         std::function<asio::awaitable<void>()> body) {
    return run_worker(run_udp_flows(std::move(*endpoint_), std::move(relays), std::move(start)), std::move(body));
  }
};

const SocketAddress SLOW_DESTINATION{IpAddress::v4(192, 0, 2, 1), 7};
const SocketAddress OTHER_DESTINATION{IpAddress::v4(192, 0, 2, 1), 8};

// Relays that take nothing from their queues until released, then everything, by destination port.
struct SlowRelays {
  std::size_t started = 0;
  StopToken release;
  std::map<std::uint16_t, std::vector<std::string>> received;
};

asio::awaitable<FlowKey> slow_relay(FlowKey key, std::shared_ptr<UdpQueue> datagrams,
                                    std::shared_ptr<SlowRelays> relays) {
  ++relays->started;
  co_await relays->release.wait();
  for (;;) {
    auto [closed, datagram] = co_await datagrams->async_receive(asio::as_tuple(asio::use_awaitable));
    if (closed) break;
    relays->received[key.second.port].emplace_back(datagram.payload.begin(), datagram.payload.end());
  }
  co_return key;
}

constexpr std::size_t QUEUED = 32;  // a flow's queue

asio::awaitable<void> slow_flow_drops_the_33rd(UdpFlowsTest* test, std::shared_ptr<SlowRelays> relays) {
  for (std::size_t n = 0; n <= QUEUED; ++n) {
    co_await test->send(APPLICATION, SLOW_DESTINATION, std::to_string(n));
  }
  // The worker keeps going: a second flow starts behind the 33 datagrams.
  co_await test->send(APPLICATION, OTHER_DESTINATION, "other");
  const auto two = [&] { return relays->started == 2; };
  const bool both = co_await UdpFlowsTest::eventually(two);
  EXPECT_TRUE(both) << "the second flow did not start";
  relays->release.cancel();
  const auto queued = [&] { return relays->received[SLOW_DESTINATION.port].size() == QUEUED; };
  const bool drained = co_await UdpFlowsTest::eventually(queued);
  EXPECT_TRUE(drained);
  // Once there is room again, the flow takes the next datagram.
  co_await test->send(APPLICATION, SLOW_DESTINATION, "later");
  const auto one_more = [&] { return relays->received[SLOW_DESTINATION.port].size() > QUEUED; };
  const bool later = co_await UdpFlowsTest::eventually(one_more);
  EXPECT_TRUE(later);
  std::vector<std::string> expected;
  for (std::size_t n = 0; n < QUEUED; ++n) expected.push_back(std::to_string(n));
  expected.push_back("later");
  EXPECT_EQ(relays->received[SLOW_DESTINATION.port], expected) << "the 33rd datagram is the one dropped";
  EXPECT_EQ(relays->received[OTHER_DESTINATION.port], std::vector<std::string>{"other"});
}

TEST_F(UdpFlowsTest, ASlowFlowDropsThe33rdDatagramAndTheWorkerGoesOn) {
  auto relays = std::make_shared<SlowRelays>();
  auto start = [relays](FlowKey key, std::shared_ptr<UdpQueue> datagrams, std::shared_ptr<UdpQueue>) {
    return slow_relay(std::move(key), std::move(datagrams), relays);
  };
  EXPECT_EQ(run(start, [&] { return slow_flow_drops_the_33rd(this, relays); }), "UDP extraction stopped");
}

asio::awaitable<FlowKey> failing_relay(FlowKey key) {
  if (key.second.port != 0) throw std::runtime_error("relay failed");
  co_return key;
}

// The worker ends with the relay's failure while the flow's datagram is the last to come.
asio::awaitable<void> failure_seen_at_once(UdpFlowsTest* test, bool* ended_before_the_stack) {
  co_await test->send(APPLICATION, SLOW_DESTINATION, "one");
  const auto ended = [test] { return test->worker_end_.has_value(); };
  *ended_before_the_stack = co_await UdpFlowsTest::eventually(ended);
}

TEST_F(UdpFlowsTest, RelayFailureEndsTheWorkerAtOnce) {
  bool ended_before_the_stack = false;
  auto start = [](FlowKey key, std::shared_ptr<UdpQueue>, std::shared_ptr<UdpQueue>) {
    return failing_relay(std::move(key));
  };
  EXPECT_EQ(run(start, [&] { return failure_seen_at_once(this, &ended_before_the_stack); }), "UDP worker panicked");
  EXPECT_TRUE(ended_before_the_stack) << "the failure waited for the next datagram or the stack's end";
}

// A relay that answers each datagram of its flow with the same payload, counting the wake-ups it
// took off `loop`.
asio::awaitable<FlowKey> answering_relay(FlowKey key, std::shared_ptr<UdpQueue> datagrams,
                                         std::shared_ptr<UdpQueue> replies, asio::io_context::executor_type loop,
                                         std::shared_ptr<std::atomic<int>> off_loop) {
  for (;;) {
    auto [closed, datagram] = co_await datagrams->async_receive(asio::as_tuple(asio::use_awaitable));
    if (!loop.running_in_this_thread()) ++*off_loop;
    if (closed) break;
    replies->try_send(boost::system::error_code(),
                      netstack::UdpMessage{std::move(datagram.payload), key.second, key.first});
  }
  co_return key;
}

asio::awaitable<void> answered_across_the_loops(UdpFlowsTest* test) {
  // The worker's loop may run out of handlers while it waits for the relays' ends on the other.
  const auto ended = [test] { return test->worker_end_.has_value(); };
  asio::co_spawn(co_await asio::this_coro::executor, UdpFlowsTest::eventually(ended), asio::detached);
  for (const std::string payload : {"one", "two"}) {
    co_await test->send(APPLICATION, SLOW_DESTINATION, payload);
    const auto reply = co_await test->next_reply();
    EXPECT_TRUE(reply);
    if (!reply) co_return;
    EXPECT_EQ(reply->payload, payload);
    EXPECT_EQ(reply->destination, APPLICATION);
  }
}

// Relays run on the executor the worker is given for them (in the core, the session's), the worker
// on its own: datagrams and replies pass between the two loops through the flow and reply queues,
// and the worker still sees every relay end.
TEST_F(UdpFlowsTest, RelaysRunOnTheirOwnLoop) {
  asio::io_context relay_loop;
  auto busy = asio::make_work_guard(relay_loop);
  std::thread relay_thread([&relay_loop] { relay_loop.run(); });
  auto off_loop = std::make_shared<std::atomic<int>>(0);
  auto start = [loop = relay_loop.get_executor(), off_loop](FlowKey key, std::shared_ptr<UdpQueue> datagrams,
                                                            std::shared_ptr<UdpQueue> replies) {
    return answering_relay(std::move(key), std::move(datagrams), std::move(replies), loop, off_loop);
  };
  EXPECT_EQ(run_beside(relay_loop.get_executor(), start, [this] { return answered_across_the_loops(this); }),
            "UDP extraction stopped");
  busy.reset();
  relay_thread.join();
  EXPECT_EQ(off_loop->load(), 0) << "a relay woke up off its loop";
}

// Without traffic a relay ends exactly at its idle limit, measured on the clock it was given.
TEST(UdpRelayIdleTest, EndsAtTheIdleLimitOnItsClock) {
  asio::io_context io;
  zav::test::ManualClock clock;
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
