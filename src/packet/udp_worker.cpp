#include "packet/udp_worker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <optional>
#include <vector>

#include "common/async.h"
#include "common/task_set.h"
#include "platform/socket_protection.h"

namespace zav::packet {
namespace {

using asio::ip::udp;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// When a flow last saw traffic either way, on the relay's clock.
struct LastTraffic {
  const Clock& clock;
  Clock::time_point at = clock.now();

  void touch() { at = clock.now(); }
};

// Ends once `limit` has passed since the last traffic.
asio::awaitable<void> wait_until_idle(const LastTraffic& last_traffic, Clock::duration limit) {
  for (;;) {
    const auto deadline = last_traffic.at + limit;
    if (last_traffic.clock.now() >= deadline) co_return;
    co_await last_traffic.clock.sleep_until(deadline);
  }
}

// A reply for the flow's application: from the flow's destination to its source. Dropped when the
// reply queue is full.
void offer_reply(UdpQueue& replies, const FlowKey& key, protocol::PayloadBuffer payload) {
  replies.try_send(boost::system::error_code(), netstack::UdpMessage{std::move(payload), key.second, key.first});
}

asio::awaitable<void> send_to_socket(UdpQueue& datagrams, udp::socket& socket, LastTraffic& last_traffic) {
  for (;;) {
    auto [closed, datagram] = co_await datagrams.async_receive(as_tuple);
    if (closed) co_return;
    auto [error, sent] = co_await socket.async_send(asio::buffer(datagram.payload.data(), datagram.payload.size()), as_tuple);
    if (error) co_return;
    last_traffic.touch();
  }
}

asio::awaitable<void> receive_from_socket(udp::socket& socket, UdpQueue& replies, const FlowKey& key,
                                          LastTraffic& last_traffic) {
  std::vector<std::uint8_t> buffer(MAX_UDP_DATAGRAM);
  for (;;) {
    auto [error, got] = co_await socket.async_receive(asio::buffer(buffer), as_tuple);
    if (error) co_return;
    offer_reply(replies, key, protocol::PayloadBuffer(std::span(buffer.data(), got)));
    last_traffic.touch();
  }
}

udp::endpoint endpoint_of(const netstack::SocketAddress& address) { return {ipv4_of(address), address.port}; }

// The flows of one worker: their queues by key, and their relays.
struct Flows {
  Flows(asio::any_io_executor executor) : relays(std::move(executor), MAX_UDP_FLOWS) {}

  std::map<FlowKey, std::shared_ptr<UdpQueue>> queues;
  TaskSet<FlowKey> relays;

  // Forgets the flows whose relays have ended; true when one failed unexpectedly.
  bool forget_ended() {
    bool failed = false;
    while (const auto end = relays.try_next_end()) {
      failed = failed || end->abnormal;
      if (!end->value) continue;
      if (const auto found = queues.find(*end->value); found != queues.end()) {
        found->second->close();
        queues.erase(found);
      }
    }
    return failed;
  }
};

asio::awaitable<FlowKey> start_relay(FlowKey key, std::shared_ptr<UdpQueue> datagrams,
                                     std::shared_ptr<UdpQueue> replies, std::shared_ptr<const FlowContext> context,
                                     UdpIdleLimits idle) {
  const auto idle_limit = idle.for_port(key.second.port);
  const FlowRoute route = co_await decide_route(*context, platform::FlowProtocol::Udp, key.first, key.second);
  if (route == FlowRoute::Direct) {
    auto ended = co_await relay_udp_direct(std::move(key), std::move(datagrams), std::move(replies),
                                           context->physical_interface->load(), idle_limit);
    co_return ended;
  }
  auto ended =
      co_await relay_udp_vpn(std::move(key), std::move(datagrams), std::move(replies), context->session, idle_limit);
  co_return ended;
}

// Datagrams from the stack to their flows, starting a relay for each new flow.
asio::awaitable<std::string> take_datagrams(netstack::UdpReadHalf& reader, Flows& flows,
                                            std::shared_ptr<UdpQueue> replies,
                                            const asio::any_io_executor& relay_executor,
                                            const UdpRelayStarter& start) {
  for (;;) {
    auto datagram = co_await reader.next();
    if (flows.forget_ended()) co_return "UDP worker panicked";  // [sic]
    if (!datagram) co_return "UDP extraction stopped";
    FlowKey key{datagram->source, datagram->destination};
    if (const auto found = flows.queues.find(key); found != flows.queues.end()) {
      found->second->offer(std::move(*datagram));  // dropped when full
      continue;
    }
    if (flows.relays.full() || key.second.address.family != netstack::IpFamily::V4) continue;
    // Each queue on the loop of the task that waits on it.
    auto queue = std::make_shared<UdpQueue>(relay_executor, UDP_FLOW_QUEUE);
    queue->offer(std::move(*datagram));
    flows.queues.emplace(key, queue);
    flows.relays.spawn_on(relay_executor, start(std::move(key), std::move(queue), replies));
  }
}

// Replies from the relays into the stack.
asio::awaitable<std::string> write_replies(UdpQueue& replies, netstack::UdpWriteHalf& writer) {
  for (;;) {
    auto [closed, reply] = co_await replies.async_receive(as_tuple);
    if (closed) co_return "UDP reply queue stopped";
    auto written = co_await writer.send(std::move(reply));
    if (!written) co_return written.error().message;
  }
}

// A relay's failure, as it happens rather than when the next datagram comes.
asio::awaitable<std::string> relay_failure(TaskSet<FlowKey>& relays) {
  const bool failed = co_await relays.failure();
  co_return failed ? "UDP worker panicked" : "UDP extraction stopped";  // [sic]
}

}  // namespace

asio::awaitable<FlowKey> relay_udp_socket(FlowKey key, std::shared_ptr<UdpQueue> datagrams,
                                          std::shared_ptr<UdpQueue> replies, udp::socket& socket,
                                          Clock::duration idle_limit, const Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  LastTraffic last_traffic{clock};
  co_await (send_to_socket(*datagrams, socket, last_traffic) ||
            receive_from_socket(socket, *replies, key, last_traffic) || wait_until_idle(last_traffic, idle_limit));
  co_return key;
}

asio::awaitable<FlowKey> relay_udp_direct(FlowKey key, std::shared_ptr<UdpQueue> datagrams,
                                          std::shared_ptr<UdpQueue> replies, std::uint32_t physical_interface,
                                          Clock::duration idle_limit) {
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code error;
  socket.open(udp::v4(), error);
  if (error || !platform::protect(physical_interface, socket.native_handle())) co_return key;
  socket.connect(endpoint_of(key.second), error);  // only the destination can answer
  if (error) co_return key;
  auto ended = co_await relay_udp_socket(std::move(key), std::move(datagrams), std::move(replies), socket, idle_limit);
  co_return ended;
}

namespace {

// Relays what has come either way, then waits on the one event the flow's queue and the
// association share: a wake is one event completion. Ends when either side ends or the wait is
// cancelled.
asio::awaitable<void> relay_association(UdpQueue& datagrams, UdpQueue& replies, session::UdpAssociation& association,
                                        const FlowKey& key, LastTraffic& last_traffic) {
  AsyncEvent& wake = datagrams.readable();
  std::optional<netstack::UdpMessage> datagram;
  const auto take = [&datagram](boost::system::error_code, netstack::UdpMessage message) {
    datagram.emplace(std::move(message));
  };
  for (;;) {
    const auto seen = wake.generation();
    while (datagrams.try_receive(take)) {
      const auto sent = co_await association.send(std::move(datagram->payload));
      if (!sent) co_return;
      last_traffic.touch();
    }
    while (auto received = association.try_recv()) {
      if (!*received) co_return;  // a receive error ends the flow rather than being retried
      offer_reply(replies, key, std::move(**received));
      last_traffic.touch();
    }
    if (!datagrams.is_open()) co_return;
    const auto [cancelled] = co_await wake.async_wait(seen, as_tuple);
    if (cancelled) co_return;
  }
}

}  // namespace

// The relay and one idle alarm for the flow's whole life: the alarm sleeps until the idle deadline
// and re-arms only when traffic has moved it, so a datagram either way costs no timer.
asio::awaitable<FlowKey> relay_udp_vpn(FlowKey key, std::shared_ptr<UdpQueue> datagrams,
                                       std::shared_ptr<UdpQueue> replies,
                                       std::shared_ptr<session::ClientSession> session, Clock::duration idle_limit,
                                       const Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto association = co_await session->open_udp_association(target_of(key.second), datagrams->readable());
  if (!association) co_return key;
  LastTraffic last_traffic{clock};
  co_await (relay_association(*datagrams, *replies, *association, key, last_traffic) ||
            wait_until_idle(last_traffic, idle_limit));
  co_await association->close();
  co_return key;
}

asio::awaitable<std::string> run_udp_worker(netstack::UdpEndpoint endpoint, std::shared_ptr<const FlowContext> context,
                                            UdpIdleLimits idle) {
  auto relay_executor = context->relays;
  auto start = [context = std::move(context), idle](FlowKey key, std::shared_ptr<UdpQueue> datagrams,
                                                    std::shared_ptr<UdpQueue> replies) {
    return start_relay(std::move(key), std::move(datagrams), std::move(replies), context, idle);
  };
  auto ended = co_await run_udp_flows(std::move(endpoint), std::move(relay_executor), std::move(start));
  co_return ended;
}

asio::awaitable<std::string> run_udp_flows(netstack::UdpEndpoint endpoint, asio::any_io_executor relay_executor,
                                           UdpRelayStarter start) {
  using namespace asio::experimental::awaitable_operators;
  // A stop still lets the worker end its relays below.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  auto [reader, writer] = std::move(endpoint).split();
  auto replies = std::make_shared<UdpQueue>(executor, UDP_REPLY_QUEUE);
  Flows flows(executor);
  auto ended = co_await (take_datagrams(reader, flows, replies, relay_executor, start) ||
                         write_replies(*replies, writer) || relay_failure(flows.relays));
  for (auto& [key, queue] : flows.queues) queue->close();
  flows.relays.abort();
  co_await flows.relays.join();
  co_return std::visit([](std::string& end) { return std::move(end); }, ended);
}

}  // namespace zav::packet
