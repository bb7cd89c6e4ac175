// Ipv4Reassembler driven by a sequence of steps, with small limits so that eviction happens. Each
// step starts with an op byte:
//   op % 2 == 0  advance the clock by (next byte) x 200 ms
//   op % 2 == 1  a fragment: datagram key (next byte % 4), offset field (u16), MF (op bit 1),
//                payload length (u16 % 3000) filled from the input (missing bytes read as zero)
// After every step the limits must hold, and a datagram handed out must be one well-formed,
// unfragmented IPv4 packet of at most 65535 bytes behind zero headroom, carrying the bytes of
// the last fragment at that fragment's place.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/byte_order.h"
#include "fuzz_input.h"
#include "netstack/reassembly.h"

using namespace zav::netstack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zav::fuzz::FuzzInput input(data, size);
  constexpr std::size_t HEADROOM = 10;
  ReassemblyLimits limits;
  limits.max_datagrams = 3;
  limits.max_buffered_bytes = 150'000;
  limits.max_ranges = 16;
  Ipv4Reassembler reassembler(HEADROOM, limits);
  auto now = Ipv4Reassembler::Instant{} + std::chrono::hours(1);

  while (!input.empty()) {
    const std::uint8_t op = input.u8();
    if (op % 2 == 0) {
      now += std::chrono::milliseconds(200 * input.u8());
      continue;
    }
    const std::uint8_t key = input.u8() % 4;
    const std::uint16_t offset_field = input.u16() & 0x1fff;
    const bool more = (op & 2) != 0;
    const std::size_t length = input.u16() % 3000;
    Packet packet(IPV4_HEADER_SIZE + length, 0);
    packet[0] = 0x45;
    zav::store_be16(&packet[2], static_cast<std::uint16_t>(packet.size()));
    zav::store_be16(&packet[4], key);
    zav::store_be16(&packet[6], static_cast<std::uint16_t>((more ? 0x2000 : 0) | offset_field));
    packet[8] = 64;
    packet[9] = PROTOCOL_UDP;
    packet[12] = 10;
    packet[16] = 10;
    packet[19] = 1;
    zav::store_be16(&packet[10], internet_checksum({packet.data(), IPV4_HEADER_SIZE}));
    const auto payload = input.bytes(length);
    std::copy(payload.begin(), payload.end(), packet.begin() + IPV4_HEADER_SIZE);

    auto ip = parse_ip_packet(packet);
    if (!ip || !ip->fragment) continue;
    auto whole = reassembler.add(packet, *ip, now);
    if (reassembler.pending() > limits.max_datagrams) std::abort();
    if (reassembler.buffered_bytes() > limits.max_buffered_bytes) std::abort();
    if (!whole) continue;
    if (whole->size() < HEADROOM || whole->size() > HEADROOM + MAX_IP_PACKET_SIZE) std::abort();
    if (std::any_of(whole->begin(), whole->begin() + HEADROOM, [](std::uint8_t b) { return b != 0; })) std::abort();
    const std::span<const std::uint8_t> datagram(whole->data() + HEADROOM, whole->size() - HEADROOM);
    auto parsed = parse_ip_packet(datagram);
    if (!parsed || parsed->fragment || parsed->payload.size() != datagram.size() - IPV4_HEADER_SIZE) std::abort();
    const std::size_t at = std::size_t{offset_field} * 8;
    if (at + length > parsed->payload.size()) std::abort();
    if (!std::equal(packet.begin() + IPV4_HEADER_SIZE, packet.end(), parsed->payload.begin() + at)) std::abort();
  }
  return 0;
}
