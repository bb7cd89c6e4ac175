#include "netstack/stack.h"

#include <algorithm>

#include "common/diagnostics.h"
#include "common/splitmix64.h"
#include "netstack/icmp.h"

namespace zav::netstack {

namespace {

using namespace tcp_flags;

std::uint16_t mss_for(std::size_t mtu, IpFamily family) {
  std::size_t headers = ip_header_size(family) + TCP_HEADER_SIZE;
  return static_cast<std::uint16_t>(std::min<std::size_t>(mtu - headers, 0xffff));
}

}  // namespace

Stack::Stack(const StackSettings& settings)
    : settings_(settings), rings_(settings.tcp.buffer_size, settings.kept_rings) {}

TcpConnection* Stack::find(const SocketAddress& local, const SocketAddress& remote) {
  auto it = connections_.find(Endpoints{local, remote});
  return it == connections_.end() ? nullptr : it->second;
}

void Stack::receive(std::span<const std::uint8_t> packet, Instant now, std::vector<Packet>& out) {
  std::optional<VirtioHeader> virtio;
  if (settings_.device_offload) {
    if (packet.size() < VIRTIO_HEADER_SIZE) {
      ++counters_.packets_dropped;
      return;
    }
    virtio = read_virtio_header(packet.data());
    packet = packet.subspan(VIRTIO_HEADER_SIZE);
  }
  auto ip = parse_ip_packet(packet);
  if (!ip || ip->fragment) {
    ++counters_.packets_dropped;
    return;
  }
  auto checksum = virtio ? checksum_status(*virtio, packet, *ip) : ChecksumStatus::Unverified;
  if (!checksum) {
    ++counters_.packets_dropped;
    return;
  }
  switch (ip->protocol) {
    case PROTOCOL_TCP:
      receive_tcp(*ip, *checksum, now, out);
      return;
    case PROTOCOL_ICMP:
    case PROTOCOL_ICMPV6: {
      Packet reply;
      if (build_echo_reply(*ip, reply)) {
        if (virtio) reply.insert(reply.begin(), VIRTIO_HEADER_SIZE, 0);  // no offload requested
        out.push_back(std::move(reply));
        ++counters_.echo_replies;
      }
      return;
    }
    default:
      ++counters_.packets_dropped;
  }
}

void Stack::receive_tcp(const IpPacket& ip, ChecksumStatus checksum, Instant now, std::vector<Packet>& out) {
  auto segment = parse_tcp_segment(ip, checksum);
  if (!segment) {
    ++counters_.packets_dropped;
    diagnostic_event(DiagnosticLevel::Debug, "invalid TCP IP packet: " + std::string(to_string(segment.error())));
    return;
  }
  const TcpHeader& h = segment->header;
  Endpoints endpoints{{ip.destination, h.destination_port}, {ip.source, h.source_port}};
  const bool opening_syn = h.has(SYN) && !h.has(ACK) && !h.has(RST);
  auto it = connections_.find(endpoints);
  if (it != connections_.end()) {
    TcpConnection& connection = *it->second;
    auto slot = slots_.find(connection.id());
    if (opening_syn && (connection.state() == TcpState::TimeWait || connection.state() == TcpState::Closed)) {
      // A new incarnation takes the endpoints. The old connection ends (TIME-WAIT without a
      // packet) and waits for a sweep like any closed one.
      connection.abort(out);
      connections_.erase(it);
      mark_pending(slot->second, connection.id());
    } else {
      if (opening_syn && connection.state() == TcpState::SynReceived) {
        connection.on_repeated_syn(h, now);
      } else {
        connection.on_segment(*segment, now, out);
      }
      note_state(slot->second, connection.id(), out);
      mark_pending(slot->second, connection.id());
      return;
    }
  }
  if (opening_syn) {
    if (endpoints.local.port == 0 || endpoints.remote.port == 0 || !may_open_connection()) {
      ++counters_.packets_dropped;
      return;
    }
    open_connection(endpoints, h, now);
    return;
  }
  reset_unknown(endpoints, *segment, out);
}

bool Stack::may_open_connection() const {
  return slots_.size() < settings_.max_connections && half_open_ < settings_.max_half_open;
}

void Stack::open_connection(const Endpoints& endpoints, const TcpHeader& syn, Instant now) {
  TcpSettings tcp = settings_.tcp;
  const IpFamily family = endpoints.local.address.family;
  tcp.local_mss = mss_for(settings_.mtu, family);
  if (settings_.device_offload) {
    tcp.device_offload = true;
    tcp.max_segment_payload = MAX_IP_PACKET_SIZE - (family == IpFamily::V4 ? IPV4_HEADER_SIZE : 0) - TCP_HEADER_SIZE;
  }
  auto connection = std::make_unique<TcpConnection>(tcp, next_id_++, endpoints.local, endpoints.remote, syn,
                                                    initial_sequence(endpoints, now), now, rings_);
  diagnostic_event(DiagnosticLevel::Debug, "created TCP connection for " + endpoints.remote.to_string() + " <-> " +
                                               endpoints.local.to_string());
  const std::uint64_t id = connection->id();
  Slot& slot = slots_.emplace(id, Slot{std::move(connection)}).first->second;
  connections_.emplace(endpoints, slot.connection.get());
  ++half_open_;
  mark_pending(slot, id);
}

void Stack::touch(std::uint64_t id) {
  auto it = slots_.find(id);
  if (it != slots_.end()) mark_pending(it->second, id);
}

void Stack::mark_pending(Slot& slot, std::uint64_t id) {
  if (slot.pending) return;
  slot.pending = true;
  pending_.push_back(id);
}

void Stack::note_state(Slot& slot, std::uint64_t id, std::vector<Packet>& out) {
  const TcpState state = slot.connection->state();
  if (slot.half_open && state != TcpState::SynReceived) {
    slot.half_open = false;
    --half_open_;
  }
  if (slot.time_wait != (state == TcpState::TimeWait)) {
    slot.time_wait = !slot.time_wait;
    if (!slot.time_wait) {
      --time_wait_;
    } else {
      ++time_wait_;
      time_wait_order_.push_back(id);
      if (time_wait_order_.size() > 2 * settings_.max_time_wait + 64) {  // drop the ids that left
        std::erase_if(time_wait_order_, [this](std::uint64_t waiting) {
          auto it = slots_.find(waiting);
          return it == slots_.end() || !it->second.time_wait;
        });
      }
      end_oldest_time_waits(out);
    }
  }
}

// A TIME-WAIT connection that ends early closes without a packet, as when its wait runs out, and
// the next sweep forgets it.
void Stack::end_oldest_time_waits(std::vector<Packet>& out) {
  while (!time_wait_order_.empty()) {
    auto it = slots_.find(time_wait_order_.front());
    const bool waiting = it != slots_.end() && it->second.time_wait;
    if (waiting && time_wait_ <= settings_.max_time_wait) return;
    time_wait_order_.pop_front();
    if (!waiting) continue;
    it->second.connection->abort(out);
    it->second.time_wait = false;
    --time_wait_;
    mark_pending(it->second, it->first);
  }
}

void Stack::schedule(Slot& slot, std::uint64_t id, Instant deadline) {
  if (slot.scheduled == deadline) return;
  slot.scheduled = deadline;  // an older entry of this connection no longer counts
  timers_.emplace(deadline, id);
  if (timers_.size() > 2 * slots_.size() + 64) {  // drop the entries that no longer count
    std::vector<Timer> live;
    live.reserve(slots_.size());
    for (const auto& [live_id, live_slot] : slots_) {
      if (live_slot.scheduled) live.emplace_back(*live_slot.scheduled, live_id);
    }
    timers_ = decltype(timers_)(std::greater<>(), std::move(live));
  }
}

void Stack::forget(std::unordered_map<std::uint64_t, Slot>::iterator slot) {
  TcpConnection* connection = slot->second.connection.get();
  if (slot->second.half_open) --half_open_;
  if (slot->second.time_wait) --time_wait_;
  auto owner = connections_.find(Endpoints{connection->local(), connection->remote()});
  if (owner != connections_.end() && owner->second == connection) {  // else a new incarnation has them
    connections_.erase(owner);
  }
  slots_.erase(slot);
  drop_stale_timers();
}

void Stack::abort_all(std::vector<Packet>& out) {
  for (auto& [id, slot] : slots_) slot.connection->abort(out);
  slots_.clear();
  connections_.clear();
  pending_.clear();
  timers_ = {};
  half_open_ = 0;
  time_wait_ = 0;
  time_wait_order_.clear();
}

void Stack::drop_stale_timers() {
  while (!timers_.empty()) {
    auto it = slots_.find(timers_.top().second);
    if (it != slots_.end() && it->second.scheduled == timers_.top().first) return;
    timers_.pop();
  }
}

void Stack::reset_unknown(const Endpoints& endpoints, const TcpSegment& segment, std::vector<Packet>& out) {
  const TcpHeader& h = segment.header;
  if (h.has(RST)) return;
  TcpHeader reset;
  reset.source_port = endpoints.local.port;
  reset.destination_port = endpoints.remote.port;
  if (h.has(ACK)) {
    reset.seq = h.ack;
    reset.flags = RST;
  } else {
    reset.seq = 0;
    reset.ack = h.seq + static_cast<std::uint32_t>(segment.payload.size()) + (h.has(SYN) ? 1 : 0) +
                (h.has(FIN) ? 1 : 0);
    reset.flags = RST | ACK;
  }
  std::optional<DeviceOffload> offload;
  if (settings_.device_offload) offload.emplace();
  build_tcp_packet(out.emplace_back(), endpoints.local, endpoints.remote, reset, {}, {}, offload);
  ++counters_.resets_sent;
}

std::uint32_t Stack::initial_sequence(const Endpoints& endpoints, Instant now) const {
  // RFC 6528: a keyed hash of the endpoints plus a clock ticking every 4 microseconds.
  std::uint64_t h = splitmix64(settings_.seed ^ (hash_value(endpoints.local) * 0x9e3779b97f4a7c15ull));
  h = splitmix64(h ^ hash_value(endpoints.remote));
  auto ticks = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() / 4;
  return static_cast<std::uint32_t>(h) + static_cast<std::uint32_t>(ticks);
}

void Stack::poll(Instant now, std::vector<Packet>& out) {
  while (!timers_.empty() && timers_.top().first <= now) {
    auto [due, id] = timers_.top();
    timers_.pop();
    auto it = slots_.find(id);
    if (it == slots_.end() || it->second.scheduled != due) continue;  // superseded
    it->second.scheduled.reset();
    mark_pending(it->second, id);
  }
  polling_.swap(pending_);
  for (std::uint64_t id : polling_) {
    auto it = slots_.find(id);
    if (it == slots_.end()) continue;
    Slot& slot = it->second;
    slot.pending = false;
    slot.connection->poll(now, out);
    note_state(slot, id, out);
    // Closed connections stay pending until a sweep has seen them.
    auto deadline = slot.connection->next_deadline(now);
    if (!deadline || *deadline <= now) {
      mark_pending(slot, id);
    } else {
      schedule(slot, id, *deadline);
    }
  }
  polling_.clear();
  drop_stale_timers();
}

std::optional<Instant> Stack::next_deadline(Instant now) const {
  if (slots_.empty()) return std::nullopt;
  std::optional<Instant> earliest;
  if (!timers_.empty()) earliest = timers_.top().first;
  for (std::uint64_t id : pending_) {
    auto it = slots_.find(id);
    if (it == slots_.end()) continue;
    auto deadline = it->second.connection->next_deadline(now);
    if (!deadline) return now;  // closed: a sweep must see it
    if (!earliest || *deadline < *earliest) earliest = deadline;
  }
  return earliest;
}

}  // namespace zav::netstack
