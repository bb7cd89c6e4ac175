#pragma once
// IPv4 fragment reassembly as pure logic: fragments go in with the current time, a whole datagram
// comes out once every byte from offset 0 to the end the last fragment (MF clear) names is held.
// No clock of its own and no timer: expired datagrams are discarded when the next fragment
// arrives, which is the only time their memory could be wanted back.
//
// Datagrams are keyed by (source, destination, protocol, identification). Fragments may arrive in
// any order and more than once. Overlaps are accepted only when the overlapping bytes equal the
// bytes already held (a resend, possibly cut at other boundaries); anything else that contradicts
// what is held (different bytes, a second end, bytes past the end, a total beyond 65535) discards
// the whole datagram. Rewriting already received bytes through an overlap is the classic way past a
// filter that looked at the first fragment; refusing it costs nothing a correct sender does.
//
// The datagram handed out is a plain IPv4 packet: the first fragment's header without its options
// (nothing after IP needs them), total length set, MF and offset cleared, checksum recomputed. It
// sits behind `headroom` zero bytes, room for a device header (a zero virtio header asks for no
// offload, so the transport checksum is verified by whoever reads the packet).
//
// IPv6 fragments are not handled here; the bridge drops them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <list>
#include <utility>
#include <vector>

#include "netstack/ip.h"

namespace zav::netstack {

struct ReassemblyLimits {
  // A handful of large datagrams in flight per application is normal (a DNS answer with a big EDNS
  // buffer, a UDP burst); more than this at once is a flood or loss, and the oldest goes first.
  std::size_t max_datagrams = 64;
  // Whatever arrives, held fragments cost at most this (each datagram's buffer counts at its
  // allocated size, so a lone fragment far into a datagram counts for the buffer it forces).
  std::size_t max_buffered_bytes = std::size_t{1} << 20;
  // The lifetime of a datagram from its first fragment (RFC 791 suggests up to 15 s upwards, Linux
  // uses 30 s). A datagram still missing pieces after that will not be completed by its sender.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  // Disjoint byte ranges held per datagram: a 64 KiB datagram cut for a 576-byte path arrives in
  // about 120 fragments, at most 60 of them apart from each other in any order. More means tiny
  // fragments sent to cost bookkeeping, and the datagram is discarded.
  std::size_t max_ranges = 128;
};

struct ReassemblyCounters {
  std::uint64_t completed = 0;
  std::uint64_t refused = 0;    // datagrams discarded for contradicting fragments or their size
  std::uint64_t timed_out = 0;  // discarded incomplete when their time ran out
  std::uint64_t evicted = 0;    // discarded incomplete to make room for another
};

class Ipv4Reassembler {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit Ipv4Reassembler(std::size_t headroom = 0, const ReassemblyLimits& limits = {});

  // One IPv4 fragment: `packet` is the IP packet that parse_ip_packet accepted as `ip`, with
  // ip.fragment set. Returns the whole datagram once this fragment completes it (after `headroom`
  // zero bytes), nullopt while pieces are missing or when the fragment was refused.
  std::optional<Packet> add(std::span<const std::uint8_t> packet, const IpPacket& ip, Instant now);

  // Datagrams being reassembled and the bytes their buffers hold.
  std::size_t pending() const { return entries_.size(); }
  std::size_t buffered_bytes() const { return buffered_; }
  const ReassemblyCounters& counters() const { return counters_; }

 private:
  struct Key {
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    std::uint16_t identification = 0;
    std::uint8_t protocol = 0;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    Instant started;
    // headroom, then a 20-byte header once the first fragment arrived, then the payload bytes.
    Packet buffer;
    // Payload ranges held, [begin, end), sorted and never touching each other.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::optional<std::size_t> end;  // the payload size, once the last fragment arrived
    bool have_header = false;
  };
  // In the order they started (the clock passed in never goes back), so the front is the oldest.
  // A list: an entry stays put while others are discarded around it.
  using Entries = std::list<Entry>;

  void expire(Instant now);
  void erase(Entries::iterator entry);
  void evict_oldest_except(const Entry* keep);
  // Grows the entry's buffer to hold `size` bytes, within the byte budget; false when it cannot.
  bool reserve(Entry& entry, std::size_t size);
  // Copies a fragment in; false when it contradicts what the entry holds.
  bool merge(Entry& entry, std::size_t begin, std::span<const std::uint8_t> bytes);
  Packet finish(Entry& entry);

  std::size_t headroom_;
  ReassemblyLimits limits_;
  // At most max_datagrams entries, so a linear search is lookup enough.
  Entries entries_;
  std::size_t buffered_ = 0;
  ReassemblyCounters counters_;
};

}  // namespace zav::netstack
