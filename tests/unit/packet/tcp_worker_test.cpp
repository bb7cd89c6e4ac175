// The TCP worker over a real bridge, with relays the tests script: at most 128 application
// connections are served at once, a connection that has ended both ways gives its place back
// while its relay is still ending, and a relay that fails ends the worker at once.
#include "packet/tcp_worker.h"

#include <stdexcept>

#include "netstack/tcp_wire.h"
#include "worker_fixture.h"

namespace zav::packet {
namespace {

using namespace std::chrono_literals;
using namespace netstack::tcp_flags;
using netstack::IpAddress;
using netstack::Packet;
using netstack::SocketAddress;

const SocketAddress DESTINATION{IpAddress::v4(93, 184, 216, 34), 443};
constexpr std::uint16_t FIRST_PORT = 20000;

SocketAddress application(std::uint16_t port) { return {IpAddress::v4(10, 77, 77, 2), port}; }

Packet segment(std::uint16_t port, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack) {
  netstack::TcpHeader header;
  header.source_port = port;
  header.destination_port = DESTINATION.port;
  header.seq = seq;
  header.ack = ack;
  header.flags = flags;
  header.window = 65535;
  if (flags & SYN) header.mss = 1460;
  Packet packet;
  netstack::build_tcp_packet(packet, application(port), DESTINATION, header, {});
  return packet;
}

// What the relays saw, and what lets the held ones end.
struct Relays {
  std::size_t started = 0;
  StopToken release;
};

// Reads the application's bytes to their end, ends its own side, and then stays until released: a
// relay whose remote end is still finishing after the application's connection has ended.
asio::awaitable<std::monostate> held_relay(netstack::AcceptedTcp accepted, std::shared_ptr<Relays> relays) {
  ++relays->started;
  std::array<std::uint8_t, 64> buffer{};
  for (;;) {
    const auto got = co_await accepted.stream.read_some(buffer);
    if (!got || *got == 0) break;
  }
  accepted.stream.shutdown();
  co_await relays->release.wait();
  co_return std::monostate();
}

asio::awaitable<std::monostate> failing_relay(netstack::AcceptedTcp accepted) {
  if (accepted.source.port != 0) throw std::runtime_error("relay failed");
  co_return std::monostate();
}

class TcpWorkerTest : public test::WorkerTest {
 public:
  // The next segment the stack sent, with its flags and the port it went to.
  asio::awaitable<std::optional<netstack::TcpHeader>> next_segment() {
    auto packet = co_await with_timeout(outbound_->next(), 5s);
    if (!packet || !*packet) co_return std::nullopt;
    auto ip = netstack::parse_ip_packet(**packet);
    if (!ip) co_return std::nullopt;
    auto parsed = netstack::parse_tcp_segment(*ip);
    if (!parsed) co_return std::nullopt;
    co_return parsed->header;
  }

  // A handshake from `port`; the stack's next sequence number, or nullopt.
  asio::awaitable<std::optional<std::uint32_t>> connect(std::uint16_t port) {
    const auto sent = co_await inbound_->send(segment(port, SYN, 1000, 0));
    EXPECT_TRUE(sent);
    const auto syn_ack = co_await next_segment();
    if (!syn_ack || !syn_ack->has(SYN) || syn_ack->destination_port != port) co_return std::nullopt;
    const std::uint32_t theirs = syn_ack->seq + 1;
    const auto acked = co_await inbound_->send(segment(port, ACK, 1001, theirs));
    EXPECT_TRUE(acked);
    co_return theirs;
  }

  std::string run(TcpRelayStarter start, std::function<asio::awaitable<void>()> body) {
    return run_worker(run_tcp_flows(std::move(*acceptor_), io_.get_executor(), std::move(start)), std::move(body));
  }
};

asio::awaitable<void> serve_at_most_128(TcpWorkerTest* test, std::shared_ptr<Relays> relays) {
  std::vector<std::uint32_t> theirs;
  for (std::uint16_t n = 0; n < MAX_TCP_RELAYS; ++n) {
    const auto next = co_await test->connect(FIRST_PORT + n);
    EXPECT_TRUE(next);
    if (!next) co_return;
    theirs.push_back(*next);
  }
  const auto all = [&] { return relays->started == MAX_TCP_RELAYS; };
  const bool all_started = co_await TcpWorkerTest::eventually(all);
  EXPECT_TRUE(all_started);

  // The 129th is reset at once.
  const std::uint16_t refused = FIRST_PORT + MAX_TCP_RELAYS;
  const auto refused_connected = co_await test->connect(refused);
  EXPECT_TRUE(refused_connected);
  const auto reset = co_await test->next_segment();
  EXPECT_TRUE(reset && reset->has(RST) && reset->destination_port == refused);

  // The first application ends its connection; its relay ends its side and stays, still running.
  const auto fin_sent = co_await test->inbound_->send(segment(FIRST_PORT, FIN | ACK, 1001, theirs[0]));
  EXPECT_TRUE(fin_sent);
  std::optional<netstack::TcpHeader> answer;
  do {
    answer = co_await test->next_segment();
  } while (answer && !answer->has(FIN));
  EXPECT_TRUE(answer && answer->destination_port == FIRST_PORT) << "the relay's end of stream";

  // Its place is free: the next connection is served beside the 128 relays still running.
  const auto served = co_await test->connect(refused + 1);
  EXPECT_TRUE(served);
  const auto another = [&] { return relays->started == MAX_TCP_RELAYS + 1; };
  const bool one_more = co_await TcpWorkerTest::eventually(another);
  EXPECT_TRUE(one_more) << "the connection after an ended one is relayed";
  // And the 129th application connection in service is reset again.
  const auto over_connected = co_await test->connect(refused + 2);
  EXPECT_TRUE(over_connected);
  const auto over = co_await test->next_segment();
  EXPECT_TRUE(over && over->has(RST) && over->destination_port == refused + 2);
  relays->release.cancel();
}

TEST_F(TcpWorkerTest, ServesAtMost128ConnectionsAndAnEndedOneGivesItsPlaceBack) {
  auto relays = std::make_shared<Relays>();
  auto start = [relays](netstack::AcceptedTcp accepted) { return held_relay(std::move(accepted), relays); };
  EXPECT_EQ(run(start, [&] { return serve_at_most_128(this, relays); }), "TCP extraction stopped");
}

// The worker ends with the relay's failure while the application's connection is the last to come.
asio::awaitable<void> failure_seen_at_once(TcpWorkerTest* test, bool* ended_before_the_stack) {
  const auto connected = co_await test->connect(FIRST_PORT);
  EXPECT_TRUE(connected);
  const auto ended = [test] { return test->worker_end_.has_value(); };
  *ended_before_the_stack = co_await TcpWorkerTest::eventually(ended);
}

TEST_F(TcpWorkerTest, RelayFailureEndsTheWorkerAtOnce) {
  bool ended_before_the_stack = false;
  auto start = [](netstack::AcceptedTcp accepted) { return failing_relay(std::move(accepted)); };
  EXPECT_EQ(run(start, [&] { return failure_seen_at_once(this, &ended_before_the_stack); }), "TCP worker panicked");
  EXPECT_TRUE(ended_before_the_stack) << "the failure waited for the next connection or the stack's end";
}

}  // namespace
}  // namespace zav::packet
