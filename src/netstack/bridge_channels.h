#pragma once
// The bridge's shared insides (netstack/bridge.h): the bounded channels between its halves, the
// runner's wake-up, the packet buffer pool, and the owners whose lifetimes close the channels.
// For the bridge's own files only.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/async_event.h"
#include "common/diagnostics.h"
#include "netstack/bridge.h"
#include "netstack/reassembly.h"
#include "netstack/virtio_header.h"

namespace zav::netstack::detail {

using boost::system::error_code;
using PacketChannel = asio::experimental::concurrent_channel<void(error_code, Packet)>;
using AcceptChannel = asio::experimental::concurrent_channel<void(error_code, AcceptedTcp)>;

inline constexpr auto AWAIT = asio::as_tuple(asio::use_awaitable);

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
inline asio::awaitable<error_code> send_packet(PacketChannel& channel, Packet&& packet) {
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

inline bool diagnostics_on() { return zav::detail::diagnostics_enabled.load(std::memory_order_relaxed); }

}  // namespace zav::netstack::detail
