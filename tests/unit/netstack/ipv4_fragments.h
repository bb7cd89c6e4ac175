#pragma once
// Cutting IPv4 packets into fragments the way a sender does, for the reassembly tests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/byte_order.h"
#include "netstack/checksum.h"
#include "netstack/ip.h"

namespace zav::netstack::test {

inline void fix_header_checksum(Packet& packet) {
  store_be16(&packet[10], 0);
  store_be16(&packet[10], internet_checksum({packet.data(), IPV4_HEADER_SIZE}));
}

// An IPv4 packet (20-byte header) made fit for cutting: DF clear, this identification.
inline Packet fragmentable(Packet packet, std::uint16_t identification) {
  store_be16(&packet[4], identification);
  store_be16(&packet[6], 0);
  fix_header_checksum(packet);
  return packet;
}

// The fragment of `whole` carrying IP payload bytes [offset, offset + size) (bytes past the
// datagram's end read 0xee).
struct Piece {
  std::size_t offset;
  std::size_t size;
  int more = -1;         // MF: -1 sets it unless the piece reaches the end; 0 or 1 as given
  bool altered = false;  // its first byte differs from the datagram's
};

inline Packet fragment(const Packet& whole, const Piece& piece) {
  const std::size_t payload_size = whole.size() - IPV4_HEADER_SIZE;
  const bool more = piece.more < 0 ? piece.offset + piece.size < payload_size : piece.more == 1;
  Packet out(whole.begin(), whole.begin() + IPV4_HEADER_SIZE);
  for (std::size_t i = piece.offset; i < piece.offset + piece.size; ++i) {
    out.push_back(i < payload_size ? whole[IPV4_HEADER_SIZE + i] : std::uint8_t{0xee});
  }
  if (piece.altered) out[IPV4_HEADER_SIZE] ^= 0xff;
  store_be16(&out[2], static_cast<std::uint16_t>(out.size()));
  store_be16(&out[6], static_cast<std::uint16_t>((more ? 0x2000 : 0) | (piece.offset / 8)));
  fix_header_checksum(out);
  return out;
}

// The pieces a 1280-byte MTU gives by default: 1256 payload bytes (a multiple of 8) each.
inline std::vector<Piece> cut(const Packet& whole, std::size_t step = 1256) {
  std::vector<Piece> pieces;
  const std::size_t size = whole.size() - IPV4_HEADER_SIZE;
  for (std::size_t offset = 0; offset < size; offset += step) pieces.push_back({offset, std::min(step, size - offset)});
  return pieces;
}

}  // namespace zav::netstack::test
