#include "netstack/bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <random>
#include <unordered_map>
#include <utility>

#include "common/async_event.h"
#include "common/diagnostics.h"
#include "netstack/reassembly.h"
#include "netstack/stack.h"
#include "netstack/udp_wire.h"

namespace zav::netstack {

namespace detail {

using boost::system::error_code;
using PacketChannel = asio::experimental::concurrent_channel<void(error_code, Packet)>;
using AcceptChannel = asio::experimental::concurrent_channel<void(error_code, AcceptedTcp)>;

constexpr auto AWAIT = asio::as_tuple(asio::use_awaitable);

// The token for waits that the code which wakes them hands over to: the waiter resumes as that
// code's continuation, on its runtime thread once its handler returns, rather than on an idle
// thread woken for it (a thread hand-off costs more than most of the work between two waits).
asio::awaitable<asio::executor_binder<std::decay_t<decltype(AWAIT)>, asio::any_io_executor>> continuing() {
  auto executor = co_await asio::this_coro::executor;
  co_return asio::bind_executor(asio::prefer(executor, asio::execution::relationship.continuation), AWAIT);
}

// A coalescing wake-up for one waiter: any number of notifications before a wait count as one.
// The event completes its waiter as the notifier's continuation.
struct Wake {
  void notify() { event.notify(); }
  asio::awaitable<error_code> wait() {
    if (event.generation() == seen) {
      auto [ec] = co_await event.async_wait(seen, AWAIT);
      if (ec) co_return ec;
    }
    seen = event.generation();
    co_return error_code{};
  }
  AsyncEvent event;
  std::uint64_t seen = 0;  // the generation the last wait returned at
};

// The runner's wake-up, plus the ids of the connections whose streams acted since it last looked.
struct RunnerWake : Wake {
  void touch(std::uint64_t id) {
    {
      std::lock_guard guard(lock);
      touched.push_back(id);
    }
    notify();
  }
  std::vector<std::uint64_t> take_touched() {
    std::vector<std::uint64_t> ids;
    std::lock_guard guard(lock);
    ids.swap(touched);
    return ids;
  }

  std::mutex lock;
  std::vector<std::uint64_t> touched;
};

// Packet buffers handed back after use (inbound packets the stack has read, outbound packets the
// device has written), so that the device reader fills old buffers instead of allocating one per
// packet. Bounded: beyond `limit` buffers are freed.
class PacketPool {
 public:
  explicit PacketPool(std::size_t limit) : limit_(limit) {}

  Packet take() {
    std::lock_guard guard(lock_);
    if (free_.empty()) return {};
    Packet packet = std::move(free_.back());
    free_.pop_back();
    return packet;
  }

  void give(std::vector<Packet>& packets) {
    std::lock_guard guard(lock_);
    for (Packet& packet : packets) {
      if (free_.size() == limit_) break;
      packet.clear();
      free_.push_back(std::move(packet));
    }
    packets.clear();
  }

 private:
  std::mutex lock_;
  std::vector<Packet> free_;
  std::size_t limit_;
};

struct BridgeChannels {
  BridgeChannels(const asio::any_io_executor& executor, const BridgeOptions& options)
      : executor(executor),
        outbound(executor, options.config.packet_queue),
        inbound_udp(executor, options.config.packet_queue),
        inbound_tcp(executor, options.config.packet_queue),
        accepted(executor, options.config.flow_queue),
        runner_wake(std::make_shared<RunnerWake>()),
        udp_enabled(options.udp),
        tcp_enabled(options.tcp),
        device_offload(options.config.device_offload),
        pool(options.config.packet_queue) {}

  asio::any_io_executor executor;
  PacketChannel outbound;
  PacketChannel inbound_udp;
  PacketChannel inbound_tcp;
  AcceptChannel accepted;
  std::shared_ptr<RunnerWake> runner_wake;
  bool udp_enabled;
  bool tcp_enabled;
  bool device_offload;
  PacketPool pool;

  // The IP packet inside a device frame (empty when a virtio header is due but cut short).
  std::span<const std::uint8_t> ip_packet(const Packet& frame) const {
    if (!device_offload) return frame;
    if (frame.size() < VIRTIO_HEADER_SIZE) return {};
    return std::span(frame).subspan(VIRTIO_HEADER_SIZE);
  }
};

// Sends without suspending when the channel has room (the common case), waiting only when full.
asio::awaitable<error_code> send_packet(PacketChannel& channel, Packet&& packet) {
  if (channel.try_send(error_code{}, std::move(packet))) co_return error_code{};  // untouched on failure
  auto [ec] = co_await channel.async_send(error_code{}, std::move(packet), AWAIT);
  co_return ec;
}

// The inbound half's lifetime: when it goes, the inbound channels close and the runner ends.
// Only the one task that holds the (move-only) inbound half touches it, one send() after another,
// so the reassembler needs no lock.
struct InboundOwner {
  explicit InboundOwner(std::shared_ptr<BridgeChannels> channels)
      : channels(std::move(channels)), reassembler(this->channels->device_offload ? VIRTIO_HEADER_SIZE : 0) {}
  ~InboundOwner() { close(); }
  void close() {
    channels->inbound_tcp.close();
    channels->inbound_udp.close();
    channels->runner_wake->notify();
  }
  std::shared_ptr<BridgeChannels> channels;
  Ipv4Reassembler reassembler;
};

// The acceptor's lifetime: when it goes, nobody takes accepted connections any more. A runner
// waiting for room in the channel is let go, and the connections still queued are dropped (each
// stream holds the channels that hold it).
struct AcceptorOwner {
  explicit AcceptorOwner(std::shared_ptr<BridgeChannels> channels) : channels(std::move(channels)) {}
  ~AcceptorOwner() {
    // In this order: a closed channel no longer tells its waiting senders apart, and hands out
    // nothing it holds. (The runner runs on the worker's loop: nothing comes in between.)
    AcceptChannel& accepted = this->channels->accepted;
    accepted.cancel();
    while (accepted.try_receive([](error_code, AcceptedTcp) {})) {
    }
    accepted.close();
  }
  std::shared_ptr<BridgeChannels> channels;
};

struct OutboundOwner {
  explicit OutboundOwner(std::shared_ptr<BridgeChannels> channels) : channels(std::move(channels)) {}
  ~OutboundOwner() { channels->outbound.close(); }
  std::shared_ptr<BridgeChannels> channels;
};

// What a BridgedTcpStream and the runner share. `lock` guards everything but the wake-ups and
// is held only for ring-buffer copies and flag changes.
struct StreamControl {
  enum class Side { Open, Closing, Closed };

  StreamControl(std::size_t window, std::shared_ptr<RunnerWake> runner, std::uint64_t id)
      : receive(window), send(window), runner(std::move(runner)), id(id) {}

  // Tells the runner this stream acted. Once queued, later acts ride along until the runner takes
  // the queue and clears the flag (before it looks at the stream).
  void touch() {
    if (!queued.exchange(true)) runner->touch(id);
  }

  std::mutex lock;
  RingBuffer receive;
  // The connection's own receive buffer, taken over when it closed with bytes `receive` had no
  // room for; read after `receive`.
  RingBuffer receive_tail;
  RingBuffer send;
  Side receive_state = Side::Open;
  Side send_state = Side::Open;
  bool reset = false;
  bool abort_requested = false;
  bool dropped = false;
  Wake reader_wake;
  Wake writer_wake;
  bool ended = false;  // `on_ended` has run or is due
  std::function<void()> on_ended;
  std::shared_ptr<RunnerWake> runner;
  const std::uint64_t id;  // the connection's
  std::atomic<bool> queued{false};

  // Under `lock`, after a change of state: what to call (after unlocking) when the connection has
  // just ended both ways or lost its stream.
  std::function<void()> take_end() {
    if (ended || !(dropped || (receive_state == Side::Closed && send_state == Side::Closed))) return {};
    ended = true;
    return std::move(on_ended);
  }
};

void run_end(const std::function<void()>& ended) {
  if (ended) ended();
}

bool diagnostics_on() { return zav::detail::diagnostics_enabled.load(std::memory_order_relaxed); }

}  // namespace detail

using detail::AWAIT;
using detail::StreamControl;
using Side = detail::StreamControl::Side;

// --- BridgedTcpStream --------------------------------------------------------------------------

BridgedTcpStream& BridgedTcpStream::operator=(BridgedTcpStream&& other) noexcept {
  if (this != &other) {
    release();
    control_ = std::move(other.control_);
    channels_ = std::move(other.channels_);
  }
  return *this;
}

BridgedTcpStream::~BridgedTcpStream() { release(); }

void BridgedTcpStream::release() {
  if (!control_) return;
  std::function<void()> ended;
  {
    std::lock_guard guard(control_->lock);
    control_->dropped = true;
    if (control_->send_state == Side::Open) control_->send_state = Side::Closing;
    ended = control_->take_end();
  }
  detail::run_end(ended);
  control_->touch();
  control_.reset();
  channels_.reset();
}

asio::awaitable<Result<std::size_t, boost::system::error_code>> BridgedTcpStream::read_some(
    std::span<std::uint8_t> buffer) {
  if (!control_) co_return unexpected(asio::error::bad_descriptor);
  StreamControl& c = *control_;
  for (;;) {
    {
      std::unique_lock guard(c.lock);
      if (buffer.empty()) co_return 0;
      if (!c.receive.empty()) {
        std::size_t n = c.receive.read(buffer);
        guard.unlock();
        c.touch();  // room in the ring: the runner may move more and open the window
        co_return n;
      }
      if (!c.receive_tail.empty()) {  // the connection is gone: nobody to tell
        std::size_t n = c.receive_tail.read(buffer);
        if (c.receive_tail.empty()) c.receive_tail.release();
        co_return n;
      }
      if (c.reset) co_return unexpected(asio::error::connection_reset);
      if (c.receive_state == Side::Closed) co_return 0;
    }
    const auto ec = co_await c.reader_wake.wait();
    if (ec) co_return unexpected(ec);
  }
}

asio::awaitable<Result<std::size_t, boost::system::error_code>> BridgedTcpStream::write_some(
    std::span<const std::uint8_t> bytes) {
  if (!control_) co_return unexpected(asio::error::bad_descriptor);
  StreamControl& c = *control_;
  for (;;) {
    {
      std::unique_lock guard(c.lock);
      if (c.reset) co_return unexpected(asio::error::connection_reset);
      if (c.send_state != Side::Open) co_return unexpected(asio::error::broken_pipe);
      if (bytes.empty()) co_return 0;
      if (!c.send.full()) {
        std::size_t n = c.send.write(bytes);
        guard.unlock();
        c.touch();
        co_return n;
      }
    }
    const auto ec = co_await c.writer_wake.wait();
    if (ec) co_return unexpected(ec);
  }
}

asio::awaitable<Result<void, boost::system::error_code>> BridgedTcpStream::write_all(
    std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = co_await write_some(bytes);
    if (!written) co_return unexpected(written.error());
    bytes = bytes.subspan(*written);
  }
  co_return Result<void, boost::system::error_code>{};
}

void BridgedTcpStream::shutdown() {
  if (!control_) return;
  {
    std::lock_guard guard(control_->lock);
    if (control_->send_state == Side::Open) control_->send_state = Side::Closing;
  }
  control_->touch();
}

void BridgedTcpStream::abort() {
  if (!control_) return;
  {
    std::lock_guard guard(control_->lock);
    control_->abort_requested = true;
  }
  control_->touch();
}

void BridgedTcpStream::on_ended(std::function<void()> ended) {
  if (control_) {
    std::lock_guard guard(control_->lock);
    if (!control_->ended) {
      control_->on_ended = std::move(ended);
      return;
    }
  }
  ended();
}

// --- TcpAcceptor -------------------------------------------------------------------------------

asio::awaitable<std::optional<AcceptedTcp>> TcpAcceptor::next() {
  auto token = co_await detail::continuing();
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
TcpRunner::TcpRunner(TcpRunner&&) noexcept = default;
TcpRunner& TcpRunner::operator=(TcpRunner&&) noexcept = default;
TcpRunner::~TcpRunner() = default;

void TcpRunner::write_to_device(DeviceWriter writer) { state_->device = std::move(writer); }

namespace {

// Moves bytes between one connection and its stream's rings and carries closes and resets both
// ways, waking the stream's reader or writer when their side changed.
void exchange(TcpConnection& connection, StreamControl& c, Instant now, std::vector<Packet>& out) {
  bool wake_reader = false;
  bool wake_writer = false;
  std::function<void()> ended;
  {
    std::lock_guard guard(c.lock);
    RingBuffer& in = connection.receive_buffer();
    if (c.dropped) {
      in.discard(in.size());
      connection.detach(now);
    } else if (!in.empty() && !c.receive.full()) {
      std::size_t n = std::min(in.size(), c.receive.free());
      auto [first, second] = in.readable(0, n);
      c.receive.write(first);
      c.receive.write(second);
      in.discard(n);
      wake_reader = true;
    }
    if (c.receive_state == Side::Open && connection.receive_finished() && in.empty()) {
      c.receive_state = Side::Closed;
      wake_reader = true;
    }

    if (!c.send.empty()) {
      std::size_t n = std::min(c.send.size(), connection.send_space());
      if (n > 0) {
        auto [first, second] = c.send.readable(0, n);
        connection.send(first);
        connection.send(second);
        c.send.discard(n);
        wake_writer = true;
      }
    }
    if (c.send_state == Side::Closing && c.send.empty()) {
      connection.close();
      c.send_state = Side::Closed;
    }
    if (c.abort_requested) connection.abort(out);
    if (connection.state() == TcpState::Closed) {
      // The stack forgets the connection after this visit: the bytes the ring had no room for go
      // with their buffer, not copied.
      if (!in.empty()) c.receive_tail = std::exchange(in, RingBuffer{});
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

// --- IpBridge ----------------------------------------------------------------------------------

std::pair<IpBridgeInbound, IpBridgeOutbound> IpBridge::split() && {
  return {IpBridgeInbound(std::move(inbound_)), IpBridgeOutbound(std::move(outbound_))};
}

namespace {

// Where an inbound packet goes: its channel, or nullptr when it was filtered out or is a fragment
// of a datagram not yet whole (`packet` is then the whole datagram).
Result<detail::PacketChannel*, IoError> route_inbound(detail::InboundOwner& owner, Packet& packet) {
  detail::BridgeChannels& ch = *owner.channels;
  if (packet.empty()) return nullptr;
  auto ip = parse_ip_packet(ch.ip_packet(packet));
  if (!ip) {
    return unexpected(IoError{IoErrorKind::InvalidInput, "invalid IP packet: " + std::string(to_string(ip.error()))});
  }
  const bool allowed = address_usable(ip->source) && address_usable(ip->destination);
  if (!allowed) {
    if (detail::diagnostics_on()) {
      diagnostic_event(DiagnosticLevel::Trace, "IP packet " + ip->source.to_string() + " -> " +
                                                   ip->destination.to_string() + " (allowed? false) throwing away");  // [sic]
    }
    return nullptr;
  }
  detail::PacketChannel* target = nullptr;
  const std::uint8_t protocol = ip->protocol;
  if (protocol == PROTOCOL_UDP && ch.udp_enabled) target = &ch.inbound_udp;
  if ((protocol == PROTOCOL_TCP || protocol == PROTOCOL_ICMP || protocol == PROTOCOL_ICMPV6) && ch.tcp_enabled) {
    target = &ch.inbound_tcp;
  }
  if (target && ip->fragment) {
    // IPv4 fragments are held until their datagram is whole, which then goes on as one packet
    // (behind a zero virtio header with device_offload: its checksum gets verified downstream).
    // IPv6 fragments are dropped: nothing reassembles them.
    if (ip->family != IpFamily::V4) {
      target = nullptr;
    } else {
      auto whole = owner.reassembler.add(ch.ip_packet(packet), *ip, Clock::now());
      if (!whole) return nullptr;
      packet = std::move(*whole);  // `ip` looked into the fragment: not used from here on
    }
  }
  if (!target && detail::diagnostics_on()) {
    diagnostic_event(DiagnosticLevel::Trace, "tun IP packet ignored (protocol: " + std::to_string(protocol) + ")");  // [sic]
  }
  return target;
}

IoError inbound_closed() { return IoError{IoErrorKind::BrokenPipe, "channel is closed"}; }

}  // namespace

asio::awaitable<Result<void, IoError>> IpBridgeInbound::send(Packet packet) {
  auto target = route_inbound(*owner_, packet);
  if (!target) co_return unexpected(std::move(target.error()));
  if (*target == nullptr) co_return Result<void, IoError>{};
  const auto refused = co_await detail::send_packet(**target, std::move(packet));
  if (refused) co_return unexpected(inbound_closed());
  if (*target == &owner_->channels->inbound_tcp) owner_->channels->runner_wake->notify();
  co_return Result<void, IoError>{};
}

Result<void, IoError> IpBridgeInbound::offer(Packet packet) {
  auto target = route_inbound(*owner_, packet);
  if (!target) return unexpected(std::move(target.error()));
  if (*target == nullptr) return {};
  if (!(*target)->try_send(boost::system::error_code{}, std::move(packet)) && !(*target)->is_open()) {
    return unexpected(inbound_closed());
  }
  if (*target == &owner_->channels->inbound_tcp) owner_->channels->runner_wake->notify();
  return {};
}

void IpBridgeInbound::close() { owner_->close(); }

Packet IpBridgeInbound::buffer() { return owner_->channels->pool.take(); }

void IpBridgeOutbound::recycle(std::vector<Packet>& written) { owner_->channels->pool.give(written); }

asio::awaitable<std::optional<Packet>> IpBridgeOutbound::next() {
  detail::PacketChannel& channel = owner_->channels->outbound;
  auto [ec, packet] = co_await channel.async_receive(AWAIT);
  if (ec) co_return std::nullopt;
  if (packet.empty()) {  // the runner's end marker
    channel.close();
    co_return std::nullopt;
  }
  co_return std::move(packet);
}

asio::awaitable<bool> IpBridgeOutbound::next_batch(std::vector<Packet>& batch, std::size_t limit) {
  detail::PacketChannel& channel = owner_->channels->outbound;
  // The runner's end marker closes the channel: what came before it is still handed out.
  auto take = [&batch, &channel](boost::system::error_code ec, Packet packet) {
    if (ec) return;
    if (packet.empty()) {
      channel.close();
    } else {
      batch.push_back(std::move(packet));
    }
  };
  const std::size_t start = batch.size();
  while (batch.size() - start < limit && channel.try_receive(take)) {
  }
  if (batch.size() > start) co_return true;
  auto [ec, packet] = co_await channel.async_receive(AWAIT);
  take(ec, std::move(packet));
  while (batch.size() - start < limit && channel.try_receive(take)) {
  }
  co_return batch.size() > start;
}

// --- UDP ---------------------------------------------------------------------------------------

std::pair<UdpReadHalf, UdpWriteHalf> UdpEndpoint::split() && {
  return {UdpReadHalf(channels_), UdpWriteHalf(std::move(channels_))};
}

asio::awaitable<std::optional<UdpMessage>> UdpReadHalf::next() {
  constexpr unsigned DROPS_BEFORE_YIELD = 64;
  unsigned drops = 0;
  for (;;) {
    auto [ec, packet] = co_await channels_->inbound_udp.async_receive(AWAIT);
    if (ec) co_return std::nullopt;
    const char* reason = nullptr;
    auto ip = parse_ip_packet(channels_->ip_packet(packet));
    if (!ip) {
      reason = "invalid_ip";
    } else if (ip->protocol != PROTOCOL_UDP) {
      reason = "unsupported_protocol";
    } else if (auto datagram = parse_udp_datagram(*ip)) {
      UdpMessage message;
      message.payload.assign(datagram->payload.begin(), datagram->payload.end());
      message.source = {ip->source, datagram->source_port};
      message.destination = {ip->destination, datagram->destination_port};
      co_return message;
    } else {
      reason = "invalid_udp";
    }
    diagnostic_event(DiagnosticLevel::Debug, "dropped malformed or unsupported UDP frame", {{"reason", reason}});
    if (++drops == DROPS_BEFORE_YIELD) {  // a flood of bad packets must not hold the task
      drops = 0;
      co_await asio::post(channels_->executor, asio::use_awaitable);
    }
  }
}

asio::awaitable<Result<void, IoError>> UdpWriteHalf::send(UdpMessage message) {
  if (message.payload.empty()) co_return Result<void, IoError>{};
  Packet packet;
  const std::size_t headroom = channels_->device_offload ? VIRTIO_HEADER_SIZE : 0;
  auto built = build_udp_packet(packet, message.source, message.destination, message.payload, headroom);
  if (!built) {
    if (built.error() == UdpBuildError::FamilyMismatch) {
      co_return unexpected(IoError{IoErrorKind::InvalidData, std::string(to_string(built.error()))});
    }
    co_return unexpected(IoError{IoErrorKind::InvalidInput, "writing the UDP packet: " + std::string(to_string(built.error()))});
  }
  const auto refused = co_await detail::send_packet(channels_->outbound, std::move(packet));
  if (refused) {
    co_return unexpected(IoError{IoErrorKind::BrokenPipe, "send error: channel is closed"});
  }
  co_return Result<void, IoError>{};
}

// --- building ----------------------------------------------------------------------------------

Result<BridgeParts, IoError> BridgeParts::build(const asio::any_io_executor& executor, const BridgeOptions& options) {
  if (options.icmp && !options.tcp) return unexpected(IoError{IoErrorKind::InvalidInput, "ICMP requires TCP"});
  if (options.tcp) {
    const std::pair<const char*, std::size_t> capacities[] = {
        {"TCP packet channel", options.config.packet_queue},
        {"TCP internal channel", options.config.packet_queue},
        {"TCP accepted-stream channel", options.config.flow_queue},
    };
    for (auto [label, capacity] : capacities) {
      if (capacity == 0) {
        return unexpected(IoError{IoErrorKind::InvalidInput, std::string(label) + " capacity must be greater than zero"});
      }
    }
  }
  auto channels = std::make_shared<detail::BridgeChannels>(executor, options);
  BridgeParts parts{IpBridge(std::make_shared<detail::InboundOwner>(channels),
                             std::make_shared<detail::OutboundOwner>(channels)),
                    std::nullopt, std::nullopt, std::nullopt};
  if (options.tcp) {
    StackSettings settings;
    settings.mtu = options.config.mtu;
    settings.device_offload = options.config.device_offload;
    settings.tcp.buffer_size = options.config.tcp_window;
    settings.seed = options.seed != 0 ? options.seed : (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
    auto state = std::make_unique<TcpRunner::State>(channels, settings);
    state->window = options.config.tcp_window;
    parts.runner.emplace(TcpRunner(std::move(state)));
    parts.acceptor.emplace(TcpAcceptor(std::make_shared<detail::AcceptorOwner>(channels)));
  }
  if (options.udp) parts.udp.emplace(UdpEndpoint(channels));
  return parts;
}

Result<Netstack, NetstackError> build_netstack(const asio::any_io_executor& executor, const NetstackConfig& config) {
  if (auto valid = validate(config); !valid) return unexpected(valid.error());
  BridgeOptions options;
  options.config = config;
  auto parts = BridgeParts::build(executor, options);
  if (!parts) return unexpected(NetstackError::build(parts.error()));
  if (!parts->runner) return unexpected(NetstackError::invalid_config("TCP runner was not created"));
  if (!parts->udp) return unexpected(NetstackError::invalid_config("UDP socket was not created"));
  if (!parts->acceptor) return unexpected(NetstackError::invalid_config("TCP listener was not created"));
  return Netstack{std::move(parts->bridge), std::move(*parts->runner), std::move(*parts->udp),
                  std::move(*parts->acceptor)};
}

}  // namespace zav::netstack
