// The runner: the one task that owns the stack and every TCP connection, and moves bytes between
// the connections' rings and their streams' blocks; and the acceptor it hands streams out through.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <random>
#include <unordered_map>
#include <utility>

#include "netstack/bridge.h"
#include "netstack/bridge_channels.h"
#include "netstack/stack.h"
#include "netstack/stream_control.h"

namespace zav::netstack {

using detail::AWAIT;
using detail::StreamControl;
using Side = detail::StreamControl::Side;

namespace {

// The token for waits that the code which wakes them hands over to: the waiter resumes as that
// code's continuation, on its runtime thread once its handler returns, rather than on an idle
// thread woken for it (a thread hand-off costs more than most of the work between two waits).
asio::awaitable<asio::executor_binder<std::decay_t<decltype(AWAIT)>, asio::any_io_executor>> continuing() {
  auto executor = co_await asio::this_coro::executor;
  co_return asio::bind_executor(asio::prefer(executor, asio::execution::relationship.continuation), AWAIT);
}

}  // namespace

// --- TcpAcceptor -------------------------------------------------------------------------------

asio::awaitable<std::optional<AcceptedTcp>> TcpAcceptor::next() {
  auto token = co_await continuing();
  auto [ec, accepted] = co_await owner_->channels->accepted.async_receive(std::move(token));
  if (ec) co_return std::nullopt;
  co_return std::move(accepted);
}

// --- TcpRunner ---------------------------------------------------------------------------------

struct TcpRunner::State {
  State(std::shared_ptr<detail::BridgeChannels> channels, const StackSettings& settings)
      : channels(std::move(channels)), stack(settings), timer(this->channels->executor) {}
  ~State() {
    if (!outbound_ended) channels->outbound.close();  // a runner that never ran, or was cut short
    channels->accepted.close();
  }

  std::shared_ptr<detail::BridgeChannels> channels;
  Stack stack;
  std::size_t window = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<StreamControl>> streams;
  asio::steady_timer timer;
  std::optional<Instant> timer_set;  // the expiry the timer waits for
  bool outbound_ended = false;        // the end marker went out after the last packet
  DeviceWriter device;                // set: packets go to the device from here
  std::optional<IoError> device_failed;

  // Sends and clears `out`: to the device, or into the outbound half, waiting for room
  // (back-pressure). A failed device is kept in `device_failed`; later packets are dropped.
  asio::awaitable<void> emit(std::vector<Packet>& out) {
    if (device) {
      if (!device_failed && !out.empty()) {
        if (auto written = device(out); !written) device_failed = std::move(written.error());
      }
      channels->pool.give(out);
      co_return;
    }
    for (Packet& packet : out) {
      const auto refused = co_await detail::send_packet(channels->outbound, std::move(packet));
      if (refused) break;  // the device side is gone
    }
    out.clear();
  }
};

TcpRunner::TcpRunner(std::unique_ptr<State> state) : state_(std::move(state)) {}

TcpRunner TcpRunner::create(std::shared_ptr<detail::BridgeChannels> channels, const BridgeOptions& options) {
  StackSettings settings;
  settings.mtu = options.config.mtu;
  settings.device_offload = options.config.device_offload;
  settings.tcp.buffer_size = options.config.tcp_window;
  settings.seed = options.seed != 0 ? options.seed : (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
  auto state = std::make_unique<State>(std::move(channels), settings);
  state->window = options.config.tcp_window;
  return TcpRunner(std::move(state));
}
TcpRunner::TcpRunner(TcpRunner&&) noexcept = default;
TcpRunner& TcpRunner::operator=(TcpRunner&&) noexcept = default;
TcpRunner::~TcpRunner() = default;

void TcpRunner::write_to_device(DeviceWriter writer) { state_->device = std::move(writer); }

namespace {

// Copies up to `n` received bytes from the connection's ring into `queue` and drops them from the
// ring; returns how many moved (fewer only when no memory was left for a block).
std::size_t move_received(TcpConnection& connection, protocol::BlockQueue& queue, std::size_t n) {
  auto [first, second] = connection.receive_buffer().readable(0, n);
  std::size_t moved = queue.append(first);
  if (moved == first.size()) moved += queue.append(second);
  connection.consume(moved);
  return moved;
}

// Moves bytes between one connection's rings and its stream's blocks and carries closes and resets
// both ways, waking the stream's reader or writer when their side changed.
void exchange(TcpConnection& connection, StreamControl& c, Instant now, std::vector<Packet>& out) {
  bool wake_reader = false;
  bool wake_writer = false;
  std::function<void()> ended;
  {
    std::lock_guard guard(c.lock);
    const RingBuffer& in = connection.receive_buffer();
    if (c.dropped) {
      connection.consume(in.size());
      connection.detach(now);
    } else if (!in.empty() && c.receive.size() < c.window) {
      wake_reader = move_received(connection, c.receive, std::min(in.size(), c.window - c.receive.size())) > 0;
    }
    if (c.receive_state == Side::Open && connection.receive_finished() && in.empty()) {
      c.receive_state = Side::Closed;
      wake_reader = true;
    }

    while (!c.send.empty()) {
      const std::size_t n = connection.send(c.send.front());
      if (n == 0) break;
      c.send.consume(n);
      wake_writer = true;
    }
    if (c.send_state == Side::Closing && c.send.empty()) {
      connection.close();
      c.send_state = Side::Closed;
    }
    if (c.abort_requested) connection.abort(out);
    if (connection.state() == TcpState::Closed) {
      // The stack forgets the connection after this visit: the bytes the queue had no room for
      // join it now.
      move_received(connection, c.receive, in.size());
      c.reset = c.reset || connection.was_reset();
      c.receive_state = Side::Closed;
      c.send_state = Side::Closed;
      wake_reader = wake_writer = true;
    }
    ended = c.take_end();
  }
  detail::run_end(ended);
  if (wake_reader) c.reader_wake.notify();
  if (wake_writer) c.writer_wake.notify();
}

}  // namespace

asio::awaitable<Result<void, IoError>> TcpRunner::run() {
  State& s = *state_;
  detail::BridgeChannels& ch = *s.channels;
  std::vector<Packet> inbound;
  std::vector<Packet> out;
  std::vector<AcceptedTcp> fresh;

  for (;;) {
    // 1. Drain every waiting packet into the stack.
    while (ch.inbound_tcp.try_receive([&](boost::system::error_code ec, Packet packet) {
      if (!ec) inbound.push_back(std::move(packet));
    })) {
    }
    const bool inbound_ended = !ch.inbound_tcp.is_open();
    Instant now = Clock::now();
    for (const Packet& packet : inbound) s.stack.receive(packet, now, out);
    ch.pool.give(inbound);
    for (std::uint64_t id : ch.runner_wake->take_touched()) {
      if (auto it = s.streams.find(id); it != s.streams.end()) it->second->queued = false;
      s.stack.touch(id);
    }

    // 2. Hand out new connections, move bytes, carry closes; then let the stack send.
    s.stack.sweep([&](TcpConnection& connection) {
      auto it = s.streams.find(connection.id());
      if (it == s.streams.end()) {
        if (!connection.was_established() || connection.state() == TcpState::Closed) return;
        auto control = std::make_shared<StreamControl>(s.window, ch.runner_wake, connection.id());
        it = s.streams.emplace(connection.id(), control).first;
        fresh.push_back({BridgedTcpStream(control, s.channels), connection.remote(), connection.local()});
      }
      exchange(connection, *it->second, now, out);
      if (connection.state() == TcpState::Closed) {
        s.streams.erase(it);
        diagnostic_event(DiagnosticLevel::Debug, "closed TCP connection");
      }
    });
    s.stack.poll(now, out);

    // 3. Packets out and accepted connections out, waiting for room (back-pressure).
    co_await s.emit(out);
    for (AcceptedTcp& accepted : fresh) {
      // A closed channel drops the stream, which closes the connection. A send that finds room
      // does not suspend (try_send leaves the stream alone when it fails).
      if (ch.accepted.try_send(boost::system::error_code{}, std::move(accepted))) continue;
      co_await ch.accepted.async_send(boost::system::error_code{}, std::move(accepted), AWAIT);
    }
    fresh.clear();
    if (inbound_ended || s.device_failed) break;

    // 4. Sleep until the next deadline, or until a packet or a stream wakes us. The timer only
    // wakes the runner through its wake-up, so it is set again only when the deadline moved
    // earlier or the one set has passed, not on every pass.
    now = Clock::now();
    auto deadline = s.stack.next_deadline(now);
    if (deadline && *deadline <= now) {
      co_await asio::post(ch.executor, asio::use_awaitable);
      continue;
    }
    if (deadline && (!s.timer_set || *deadline < *s.timer_set || *s.timer_set <= now)) {
      s.timer.expires_at(*deadline);
      s.timer.async_wait([wake = ch.runner_wake](boost::system::error_code ec) {
        if (!ec) wake->notify();
      });
      s.timer_set = deadline;
    }
    co_await ch.runner_wake->wait();
  }

  // The applications learn that their connections are gone, rather than wait on them.
  s.stack.abort_all(out);
  co_await s.emit(out);
  for (auto& [id, control] : s.streams) {
    std::function<void()> ended;
    {
      std::lock_guard guard(control->lock);
      control->reset = true;
      control->receive_state = Side::Closed;
      control->send_state = Side::Closed;
      ended = control->take_end();
    }
    detail::run_end(ended);
    control->reader_wake.notify();
    control->writer_wake.notify();
  }
  s.streams.clear();
  // Closing the channel would drop the resets still queued in it; the reader closes it instead
  // when it takes the end marker.
  co_await detail::send_packet(ch.outbound, Packet{});
  s.outbound_ended = true;
  ch.accepted.close();
  diagnostic_event(DiagnosticLevel::Debug, "VirtDevice::poll thread exited");  // [sic]
  if (s.device_failed) co_return unexpected(std::move(*s.device_failed));
  co_return Result<void, IoError>{};
}

}  // namespace zav::netstack
