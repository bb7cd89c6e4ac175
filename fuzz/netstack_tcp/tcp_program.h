#pragma once
// Feeds sequences of packets, application actions and time steps into the stack and checks its
// invariants after every step: buffers within their size, bounded out-of-order state and
// connection count, and every emitted packet a well-formed IP/TCP packet within the MTU.
//
// Input: a list of operations, each one byte of kind followed by its operands (missing bytes read
// as zero). Segments are built from operands relative to each endpoint pair's own sequence numbers
// so that they reach deep states; raw packets exercise the parsers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "netstack/stack.h"
#include "fuzz_input.h"
#include "netstack/virtio_header.h"

namespace zav::fuzz {

using namespace zav::netstack;

using Input = FuzzInput;

constexpr std::size_t MTU = 1280;
constexpr std::uint32_t BUFFER = 16384;
constexpr std::size_t MAX_CONNECTIONS = 8;
constexpr int PAIRS = 3;

inline void require(bool condition) {
  if (!condition) std::abort();
}

struct Pair {
  SocketAddress client;
  SocketAddress server;
  std::uint32_t client_isn;
  std::uint32_t server_next = 0;  // one past the highest sequence number the stack sent
};

// With offload the output keeps a virtio header; checks it, completes the checksum it leaves to the
// device and returns the IP packet, which must fit the MTU once cut at gso_size.
inline std::span<std::uint8_t> checked_device_packet(Packet& frame, bool offload) {
  if (!offload) {
    require(frame.size() <= MTU);
    return frame;
  }
  require(frame.size() >= VIRTIO_HEADER_SIZE);
  VirtioHeader virtio = read_virtio_header(frame.data());
  std::span<std::uint8_t> packet = std::span(frame).subspan(VIRTIO_HEADER_SIZE);
  if (virtio.gso_type == virtio::GSO_NONE) {
    require(packet.size() <= MTU);
  } else {
    require(virtio.gso_size > 0 && virtio.header_length + std::size_t{virtio.gso_size} <= MTU);
    require(packet.size() <= MAX_IP_PACKET_SIZE);
  }
  if (virtio.flags & virtio::NEEDS_CHECKSUM) {
    require(std::size_t{virtio.checksum_start} + virtio.checksum_offset + 2 <= packet.size());
    ChecksumAccumulator acc;
    acc.add(packet.subspan(virtio.checksum_start));
    std::uint16_t sum = acc.finish();
    packet[virtio.checksum_start + virtio.checksum_offset] = static_cast<std::uint8_t>(sum >> 8);
    packet[virtio.checksum_start + virtio.checksum_offset + 1] = static_cast<std::uint8_t>(sum);
  }
  return packet;
}

// One fuzz program against a stack whose device packets carry virtio headers (`offload`) or not.
inline void run_tcp_program(const std::uint8_t* data, std::size_t size, bool offload) {
  Input in(data, size);
  StackSettings settings;
  settings.device_offload = offload;
  settings.mtu = MTU;
  settings.tcp.buffer_size = BUFFER;
  settings.seed = 1;
  settings.max_connections = MAX_CONNECTIONS;
  settings.max_half_open = 4;
  Stack stack(settings);
  Instant now{std::chrono::hours(1)};
  std::vector<Packet> out;
  std::vector<std::uint8_t> scratch(65536);
  Pair pairs[PAIRS] = {
      {{IpAddress::v4(10, 0, 0, 2), 40000}, {IpAddress::v4(1, 2, 3, 4), 80}, 1000},
      {{IpAddress::v4(10, 0, 0, 2), 40001}, {IpAddress::v4(1, 2, 3, 4), 80}, 0xfffffff0u},
      {{IpAddress::v4(10, 0, 0, 3), 5555}, {IpAddress::v4(8, 8, 8, 8), 443}, 77},
  };

  for (int steps = 0; !in.empty() && steps < 2000; ++steps) {
    const std::uint8_t kind = in.u8() % 6;
    Pair& pair = pairs[in.u8() % PAIRS];
    TcpConnection* connection = stack.find(pair.server, pair.client);
    if (connection) stack.touch(connection->id());
    switch (kind) {
      case 0: {  // a raw packet
        auto bytes = in.bytes(in.u16() % 2048);
        stack.receive(bytes, now, out);
        break;
      }
      case 1: {  // a segment of this pair
        TcpHeader h;
        h.source_port = pair.client.port;
        h.destination_port = pair.server.port;
        h.flags = in.u8() & 0x3f;
        h.seq = pair.client_isn + in.u32();
        h.ack = pair.server_next + static_cast<std::uint32_t>(static_cast<std::int16_t>(in.u16()));
        h.window = in.u16();
        std::uint8_t options = in.u8();
        if (options & 1) h.mss = in.u16();
        if (options & 2) h.window_scale = in.u8();
        std::size_t payload = in.u16() % 3000;
        std::memset(scratch.data(), 0x61, payload);
        Packet packet;
        std::optional<DeviceOffload> device;
        if (offload) device = DeviceOffload{in.u16()};
        build_tcp_packet(packet, pair.client, pair.server, h, std::span(scratch.data(), payload), {}, device);
        if (offload) packet[0] = in.u8();  // any mix of checksum flags
        stack.receive(packet, now, out);
        break;
      }
      case 2: {  // time passes
        std::uint16_t amount = in.u16();
        now += (amount & 1) ? std::chrono::seconds(amount >> 4) : std::chrono::milliseconds(amount);
        break;
      }
      case 3:  // the application reads
        if (connection) {
          std::size_t n = in.u16();
          connection->receive_buffer().read(std::span(scratch.data(), std::min<std::size_t>(n, scratch.size())));
        }
        break;
      case 4:  // the application writes
        if (connection) connection->send(std::span(scratch.data(), in.u16() % 20000));
        break;
      case 5:  // the application closes or resets
        if (connection) {
          if (in.u8() & 1) {
            connection->abort(out);
          } else {
            connection->close();
          }
        }
        break;
    }
    stack.poll(now, out);
    stack.sweep([](TcpConnection& c) {
      require(c.receive_buffer().size() <= BUFFER);
      require(c.send_buffered() <= BUFFER);
      require(c.out_of_order_ranges() <= 8);
      require(c.bytes_in_flight() <= std::size_t{BUFFER} + 2);
    });
    require(stack.connection_count() <= MAX_CONNECTIONS);
    auto deadline = stack.next_deadline(now);
    require(!deadline == (stack.connection_count() == 0));

    for (Packet& frame : out) {
      std::span<std::uint8_t> packet = checked_device_packet(frame, offload);
      auto ip = parse_ip_packet(packet);
      require(ip.has_value());
      auto segment = parse_tcp_segment(*ip);
      if (!segment) {
        require(ip->protocol != PROTOCOL_TCP);  // ICMP echo replies are the only other output
        continue;
      }
      for (Pair& p : pairs) {
        if (p.client.port == segment->header.destination_port && p.client.address == ip->destination) {
          std::uint32_t end = segment->header.seq + static_cast<std::uint32_t>(segment->payload.size()) +
                              (segment->header.has(tcp_flags::SYN) ? 1 : 0);
          if (segment->header.has(tcp_flags::SYN) || static_cast<std::int32_t>(end - p.server_next) > 0) {
            p.server_next = end;
          }
        }
      }
    }
    out.clear();
  }
}

}  // namespace zav::fuzz
