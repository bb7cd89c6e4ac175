#pragma once
// The userspace stack as pure logic: every TCP connection of the interface, ICMP echo answers and
// resets for unknown endpoints. Packets go in with the current time, packets come out, and
// next_deadline() says when it must be polled again. A SYN (ACK clear) to any address and port
// opens a connection there; nothing else creates one.
//
// Only connections with something to do are visited: those a packet reached, those the
// application touched (touch()) and those whose timer is due; the others wait in a timer queue, so
// the cost of a pass does not grow with idle or TIME-WAIT connections.
//
// A connection is forgotten only by sweep(), right after the visitor has seen it closed, so whoever
// mirrors connections learns of every end and may still take the bytes left in its receive buffer.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <unordered_map>
#include <vector>

#include "netstack/tcp_connection.h"

namespace zav::netstack {

struct StackSettings {
  std::size_t mtu = 1280;
  // Packets in and out carry a virtio header (a Linux TUN with offloads): inbound TCP checksums the
  // device vouches for are not summed again, and outbound data leaves as super-segments of up to
  // 64 KiB with the checksum and the cutting into MSS-sized segments left to the device.
  bool device_offload = false;
  TcpSettings tcp;  // local_mss is derived from mtu per address family
  std::uint64_t seed = 0;  // keys the initial sequence numbers (RFC 6528)
  std::size_t max_connections = 4096;  // ended ones a sweep has not seen yet included
  std::size_t max_half_open = 1024;  // connections still in SYN-RECEIVED
  // Connections in TIME-WAIT beyond this many end early, the oldest first, so that a burst of
  // short connections leaves room for new ones instead of filling the table until the waits run
  // out (new SYNs would be dropped and retried only a second later).
  std::size_t max_time_wait = 2048;
  // Ring storages kept for reuse once the connection rings holding them ran empty (see
  // ring_pool.h): enough for a few bulk transfers at once; an idle stack holds at most this many.
  std::size_t kept_rings = 8;
};

struct StackCounters {
  std::uint64_t packets_dropped = 0;  // unparsable, fragments, bad checksums, over limits
  std::uint64_t resets_sent = 0;      // for segments to unknown endpoints
  std::uint64_t echo_replies = 0;
};

class Stack {
 public:
  explicit Stack(const StackSettings& settings);

  // One inbound IP packet (TCP, ICMP or ICMPv6), behind its virtio header with device_offload;
  // immediate answers are appended to `out`.
  void receive(std::span<const std::uint8_t> packet, Instant now, std::vector<Packet>& out);
  // Runs due timers and lets every connection with something to do send what it has ready.
  void poll(Instant now, std::vector<Packet>& out);
  // The earliest time poll() must run (<= now: at once), or nullopt when no connection exists.
  std::optional<Instant> next_deadline(Instant now) const;
  // The application acted on the connection with this id (sent, read, closed, went away): the
  // next sweep() and poll() visit it.
  void touch(std::uint64_t id);
  // Resets every connection that is not closed yet (the interface goes away): the applications
  // learn at once that their connections are gone. The stack is empty afterwards.
  void abort_all(std::vector<Packet>& out);

  // Visits every connection a packet or touch() reached since the last poll() (closed ones
  // included), then forgets the closed ones. That includes a finished connection (TIME-WAIT or
  // closed) whose endpoints an opening SYN gave to a new connection: it is closed then.
  template <typename Visitor>
  void sweep(Visitor&& visit) {
    for (std::uint64_t id : pending_) {
      auto it = slots_.find(id);
      if (it == slots_.end()) continue;
      TcpConnection& connection = *it->second.connection;
      visit(connection);
      if (connection.state() == TcpState::Closed) forget(it);
    }
  }

  // Every connection held, ended ones a sweep has not seen yet included.
  std::size_t connection_count() const { return slots_.size(); }
  // Looks up the connection that has these endpoints now; touch() it after acting on it.
  TcpConnection* find(const SocketAddress& local, const SocketAddress& remote);
  const StackCounters& counters() const { return counters_; }

 private:
  struct Endpoints {
    SocketAddress local;
    SocketAddress remote;
    bool operator==(const Endpoints&) const = default;
  };
  struct EndpointsHash {
    std::size_t operator()(const Endpoints& e) const {
      return hash_value(e.local) * 31 + hash_value(e.remote);
    }
  };

  // Per-connection bookkeeping by id: the work and timer queues hold ids, so a forgotten
  // connection leaves nothing dangling.
  struct Slot {
    std::unique_ptr<TcpConnection> connection;
    bool pending = false;             // queued in pending_
    bool half_open = true;            // counted in half_open_
    bool time_wait = false;           // counted in time_wait_
    std::optional<Instant> scheduled;  // the timer queue entry that counts
  };
  using Timer = std::pair<Instant, std::uint64_t>;

  void receive_tcp(const IpPacket& ip, ChecksumStatus checksum, Instant now, std::vector<Packet>& out);
  void mark_pending(Slot& slot, std::uint64_t id);
  void note_state(Slot& slot, std::uint64_t id, std::vector<Packet>& out);
  void end_oldest_time_waits(std::vector<Packet>& out);
  void schedule(Slot& slot, std::uint64_t id, Instant deadline);
  void forget(std::unordered_map<std::uint64_t, Slot>::iterator slot);
  void drop_stale_timers();  // so that the queue's top is a live deadline
  void open_connection(const Endpoints& endpoints, const TcpHeader& syn, Instant now);
  void reset_unknown(const Endpoints& endpoints, const TcpSegment& segment, std::vector<Packet>& out);
  std::uint32_t initial_sequence(const Endpoints& endpoints, Instant now) const;
  bool may_open_connection() const;

  StackSettings settings_;
  RingPool rings_;  // before the connections, which give their rings back to it when they go
  std::unordered_map<std::uint64_t, Slot> slots_;  // owns every connection
  // The connection each pair of endpoints has now; an ended one may have given its pair away.
  std::unordered_map<Endpoints, TcpConnection*, EndpointsHash> connections_;
  std::vector<std::uint64_t> pending_;
  std::vector<std::uint64_t> polling_;  // pending_ taken over by poll(); kept for its capacity
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::size_t half_open_ = 0;
  std::size_t time_wait_ = 0;
  // Ids in the order they entered TIME-WAIT; ids that left it meanwhile are skipped.
  std::deque<std::uint64_t> time_wait_order_;
  std::uint64_t next_id_ = 1;
  StackCounters counters_;
};

}  // namespace zav::netstack
