#include "netstack/reassembly.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"

namespace zav::netstack {

namespace {

constexpr std::uint16_t MORE_FRAGMENTS = 0x2000;
constexpr std::uint16_t OFFSET_MASK = 0x1fff;
// The reassembled packet carries a 20-byte header, so this much payload keeps it within 65535.
constexpr std::size_t MAX_PAYLOAD = MAX_IP_PACKET_SIZE - IPV4_HEADER_SIZE;

}  // namespace

Ipv4Reassembler::Ipv4Reassembler(std::size_t headroom, const ReassemblyLimits& limits)
    : headroom_(headroom), limits_(limits) {}

std::optional<Packet> Ipv4Reassembler::add(std::span<const std::uint8_t> packet, const IpPacket& ip, Instant now) {
  expire(now);
  if (ip.family != IpFamily::V4 || !ip.fragment || packet.size() < IPV4_HEADER_SIZE) return std::nullopt;
  const std::uint8_t* header = packet.data();
  const std::uint16_t fragment_field = load_be16(header + 6);
  const bool more = (fragment_field & MORE_FRAGMENTS) != 0;
  const std::size_t begin = static_cast<std::size_t>(fragment_field & OFFSET_MASK) * 8;
  const std::size_t end = begin + ip.payload.size();
  const Key key{load_be32(header + 12), load_be32(header + 16), load_be16(header + 4), ip.protocol};

  auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  auto refuse = [&]() -> std::optional<Packet> {
    if (entry != entries_.end()) erase(entry);
    ++counters_.refused;
    return std::nullopt;
  };
  // Every fragment but the last carries a multiple of 8 bytes, or the next offset could not follow.
  if (end > MAX_PAYLOAD || (more && ip.payload.size() % 8 != 0)) return refuse();

  if (entry == entries_.end()) {
    if (entries_.size() >= limits_.max_datagrams) evict_oldest_except(nullptr);
    entry = entries_.insert(entries_.end(), Entry{key, now, {}, {}, std::nullopt, false});
  }
  Entry& e = *entry;
  if (!more) {
    const bool second_end = e.end && *e.end != end;
    const bool bytes_past_end = !e.ranges.empty() && e.ranges.back().second > end;
    if (second_end || bytes_past_end) return refuse();
    e.end = end;
  } else if (e.end && end > *e.end) {
    return refuse();
  }
  if (!reserve(e, headroom_ + IPV4_HEADER_SIZE + end)) return refuse();
  if (!merge(e, begin, ip.payload)) return refuse();
  if (begin == 0 && !e.have_header) {
    std::memcpy(e.buffer.data() + headroom_, header, IPV4_HEADER_SIZE);  // options are left behind
    e.have_header = true;
  }

  const bool complete = e.have_header && e.end && e.ranges.size() == 1 && e.ranges.front().first == 0 &&
                        e.ranges.front().second == *e.end;
  if (!complete) return std::nullopt;
  Packet whole = finish(e);
  erase(entry);
  ++counters_.completed;
  return whole;
}

void Ipv4Reassembler::expire(Instant now) {
  while (!entries_.empty() && now - entries_.front().started >= limits_.timeout) {
    erase(entries_.begin());
    ++counters_.timed_out;
  }
}

void Ipv4Reassembler::erase(Entries::iterator entry) {
  buffered_ -= entry->buffer.capacity();
  entries_.erase(entry);
}

void Ipv4Reassembler::evict_oldest_except(const Entry* keep) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (&*it == keep) continue;
    erase(it);
    ++counters_.evicted;
    return;
  }
}

bool Ipv4Reassembler::reserve(Entry& entry, std::size_t size) {
  Packet& buffer = entry.buffer;
  const std::size_t held = buffer.capacity();
  if (size > held) {
    // Geometric growth while the end is unknown, but never beyond what the datagram can need.
    const std::size_t ceiling = headroom_ + IPV4_HEADER_SIZE + entry.end.value_or(MAX_PAYLOAD);
    std::size_t want = std::min(std::max(size, 2 * held), ceiling);
    auto over_budget = [&] { return buffered_ - held + want > limits_.max_buffered_bytes; };
    while (over_budget() && entries_.size() > 1) evict_oldest_except(&entry);
    if (over_budget()) want = size;
    if (over_budget()) return false;
    buffer.reserve(want);
    buffered_ = buffered_ - held + buffer.capacity();
  }
  if (buffer.size() < size) buffer.resize(size);
  return true;
}

bool Ipv4Reassembler::merge(Entry& entry, std::size_t begin, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  const std::size_t end = begin + bytes.size();
  std::uint8_t* payload = entry.buffer.data() + headroom_ + IPV4_HEADER_SIZE;
  auto& ranges = entry.ranges;
  // The first range that overlaps or touches [begin, end), and the one past the last such.
  auto first = std::find_if(ranges.begin(), ranges.end(), [&](const auto& r) { return r.second >= begin; });
  auto last = first;
  for (; last != ranges.end() && last->first <= end; ++last) {
    const std::size_t from = std::max(last->first, begin);
    const std::size_t to = std::min(last->second, end);
    if (from < to && std::memcmp(payload + from, bytes.data() + (from - begin), to - from) != 0) return false;
  }
  if (first == last && ranges.size() >= limits_.max_ranges) return false;
  // The bytes held inside this span are equal to the new ones, so writing them again changes nothing.
  std::memcpy(payload + begin, bytes.data(), bytes.size());
  if (first == last) {
    ranges.insert(first, {begin, end});
  } else {
    first->first = std::min(first->first, begin);
    first->second = std::max(std::prev(last)->second, end);
    ranges.erase(std::next(first), last);
  }
  return true;
}

Packet Ipv4Reassembler::finish(Entry& entry) {
  const std::size_t total = IPV4_HEADER_SIZE + *entry.end;
  Packet& buffer = entry.buffer;
  buffer.resize(headroom_ + total);
  std::uint8_t* h = buffer.data() + headroom_;
  h[0] = 0x45;  // version 4, no options
  store_be16(h + 2, static_cast<std::uint16_t>(total));
  store_be16(h + 6, 0);  // no flags, offset 0
  store_be16(h + 10, 0);
  store_be16(h + 10, internet_checksum({h, IPV4_HEADER_SIZE}));
  buffered_ -= buffer.capacity();  // the buffer leaves with the packet
  Packet whole = std::move(buffer);
  buffer = Packet{};
  return whole;
}

}  // namespace zav::netstack
