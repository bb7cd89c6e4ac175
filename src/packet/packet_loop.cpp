#include "packet/packet_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "common/diagnostics.h"
#include "common/task_set.h"
#include "netstack/bridge.h"
#include "netstack/virtio_header.h"
#include "packet/ipv6_reject.h"
#include "packet/tcp_worker.h"
#include "platform/packet_channel.h"

#ifdef _WIN32
#include <boost/asio/thread_pool.hpp>

#include "common/blocking_work.h"
#endif

namespace zav::packet {
namespace {

using TaskResult = Result<void, ErrorSource>;
using ReaderResult = Result<void, platform::PlatformError>;
constexpr std::size_t LOOP_TASKS = 4;  // the runner, the UDP packets' writer, the two workers
// Packets written to the adapter per wake-up before other tasks get their turn.
constexpr std::size_t WRITE_BATCH = 64;
// Frames pass between the adapter and the stack as they are: both read the same header.
static_assert(platform::TUN_OFFLOAD_HEADER_SIZE == netstack::VIRTIO_HEADER_SIZE);

TaskResult failure(std::string message, std::optional<ErrorSource> cause = std::nullopt) {
  return unexpected(ErrorSource(std::move(message), cause));
}

ErrorSource to_source(const platform::PlatformError& error) { return ErrorSource(error.message(), error.cause()); }

// The stack's inbound half in the adapter's reader thread, which alone feeds it: each IPv4 frame
// goes into a recycled buffer and on to the runner without a task in between. A packet the stack
// cannot parse is dropped: one bad packet from any local program must not end every flow.
class StackFeed {
 public:
  explicit StackFeed(netstack::IpBridgeInbound inbound) : inbound_(std::move(inbound)) {}

  bool offer(std::span<const std::uint8_t> frame) {
    auto packet = inbound_.buffer();
    packet.assign(frame.begin(), frame.end());
    auto taken = inbound_.offer(std::move(packet));
    if (taken) return true;
    if (taken.error().kind != netstack::IoErrorKind::InvalidInput) return false;  // the stack has ended
    diagnostic_event(DiagnosticLevel::Debug, "dropped a packet from the adapter", {{"reason", taken.error().message}});
    return true;
  }
  // Ends the runner; the reader then ends at its next frame or read wait.
  void close() { inbound_.close(); }

 private:
  netstack::IpBridgeInbound inbound_;
};

// The adapter's receive loop; the stack's inbound side closes when it ends, which ends the runner.
// On Linux it runs in the loop itself (the runner's thread): a frame then reaches the stack without
// a wake-up of another thread, one fewer each way per request and answer. Windows reads on a thread
// of its own.
#ifdef _WIN32
asio::awaitable<ReaderResult> run_reader(StopToken cancel, std::shared_ptr<platform::TunAdapter> adapter,
                                         std::shared_ptr<StackFeed> feed) {
  asio::thread_pool thread(1);
  auto read = [cancel, adapter, feed] {
    auto sink = [feed](std::span<const std::uint8_t> frame) { return feed->offer(frame); };
    return platform::run_tun_frame_reader(cancel, adapter, sink, reject_ipv6);
  };
  auto ended = co_await run_blocking(thread.get_executor(), std::move(read));
  feed->close();
  co_return ended;
}
#else
asio::awaitable<ReaderResult> run_reader(StopToken cancel, std::shared_ptr<platform::TunAdapter> adapter,
                                         std::shared_ptr<StackFeed> feed) {
  auto sink = [feed](std::span<const std::uint8_t> frame) { return feed->offer(frame); };
  auto ended = co_await platform::read_tun_frames_on_loop(std::move(cancel), std::move(adapter), sink, reject_ipv6);
  feed->close();
  co_return ended;
}
#endif

asio::awaitable<TaskResult> run_stack(netstack::TcpRunner runner) {
  auto ended = co_await runner.run();
  if (!ended) co_return failure("netstack runner stopped", ErrorSource(ended.error().message));
  co_return TaskResult();
}

// The runner's packets, written by the runner itself.
netstack::DeviceWriter device_writer(std::shared_ptr<platform::TunAdapter> adapter) {
  return [adapter](std::span<const netstack::Packet> frames) -> Result<void, netstack::IoError> {
    for (const auto& frame : frames) {
      if (auto sent = adapter->send(frame); !sent) return unexpected(netstack::IoError{{}, sent.error().message()});
    }
    return {};
  };
}

// The UDP half's packets from the stack to the adapter.
asio::awaitable<TaskResult> move_packets_out(netstack::IpBridgeOutbound outbound,
                                             std::shared_ptr<platform::TunAdapter> adapter) {
  std::vector<netstack::Packet> batch;
  batch.reserve(WRITE_BATCH);
  for (;;) {
    outbound.recycle(batch);
    const bool more = co_await outbound.next_batch(batch, WRITE_BATCH);
    if (!more) co_return failure("TUN writer stopped");
    for (const auto& packet : batch) {
      auto sent = adapter->send(packet);
      if (!sent) co_return unexpected(to_source(sent.error()));
    }
  }
}

asio::awaitable<TaskResult> run_tcp_side(netstack::TcpAcceptor acceptor, std::shared_ptr<const FlowContext> context) {
  auto end = co_await run_tcp_worker(std::move(acceptor), std::move(context));
  co_return failure(std::move(end));
}

asio::awaitable<TaskResult> run_udp_side(netstack::UdpEndpoint endpoint, std::shared_ptr<const FlowContext> context,
                                         UdpIdleLimits idle) {
  auto end = co_await run_udp_worker(std::move(endpoint), std::move(context), idle);
  co_return failure(std::move(end));
}

// What ended the wait: a cancellation or a closed session (success), or a task's end.
TaskResult outcome_of(const std::optional<TaskSet<TaskResult>::End>& end) {
  if (!end) return failure("packet worker missing");
  if (end->abnormal) return failure("packet worker panicked");  // [sic]
  if (!end->value) return TaskResult();  // aborted, which only a stop does
  return *end->value;
}

}  // namespace

asio::awaitable<Result<void, ErrorSource>> run_packet_loop(asio::any_io_executor executor,
                                                           std::shared_ptr<platform::TunAdapter> adapter,
                                                           StopToken run_token,
                                                           std::shared_ptr<const FlowContext> context,
                                                           PacketLoopSettings settings) {
  using namespace asio::experimental::awaitable_operators;
  // A stop of the caller still lets the loop stop and join what it started.
  co_await asio::this_coro::throw_if_cancelled(false);
  settings.netstack.device_offload = adapter->frame_header_size() != 0;
  auto netstack = netstack::build_netstack(executor, settings.netstack);
  if (!netstack) co_return failure(netstack.error().message());

  const StopToken loop_token = run_token.child();
  // The reader thread feeds the stack's inbound half. Closing it ends the runner, which closes the
  // outbound side, the acceptor and the UDP read half, and so ends the writer and both workers:
  // the loop stops the other tasks in that order rather than by cancelling them.
  TaskSet<TaskResult> tasks(executor, LOOP_TASKS);
  netstack->runner.write_to_device(device_writer(adapter));
  tasks.spawn(run_stack(std::move(netstack->runner)));

  auto [inbound, outbound] = std::move(netstack->bridge).split();
  auto feed = std::make_shared<StackFeed>(std::move(inbound));
  TaskSet<ReaderResult> reader(executor, 1);
  reader.spawn(run_reader(loop_token.child(), adapter, feed));
  tasks.spawn(move_packets_out(std::move(outbound), adapter));
  tasks.spawn(run_tcp_side(std::move(netstack->acceptor), context));
  tasks.spawn(run_udp_side(std::move(netstack->udp), context, settings.udp_idle));

  const StopToken session_closed = context->session->context()->stop;
  auto first =
      co_await (loop_token.wait() || session_closed.wait() || reader.next_end() || tasks.next_end());
  TaskResult outcome;
  std::optional<TaskSet<ReaderResult>::End> reader_end;
  if (first.index() == 2) {
    reader_end = std::get<2>(first);
    outcome = failure("TUN reader stopped");
  }
  if (first.index() == 3) outcome = outcome_of(std::get<3>(first));

  loop_token.cancel();
  feed->close();
  co_await tasks.join();
  if (!reader_end) reader_end = co_await reader.next_end();
  if (reader_end && reader_end->abnormal) co_return failure("TUN reader panicked");  // [sic]
  if (reader_end && reader_end->value && !*reader_end->value) co_return unexpected(to_source(reader_end->value->error()));
  co_return outcome;
}

}  // namespace zav::packet
