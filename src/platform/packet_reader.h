#pragma once
// The adapter's receive loop over any device with `frame_header_size()`, `receive(buffer, wait)`
// and `send(frame)` as TunAdapter has them; run_tun_reader runs it on the TUN device, tests on a
// scripted one.
#include <vector>

#include "common/result.h"
#include "common/stop_token.h"
#include "platform/packet_channel.h"
#include "platform/platform_error.h"
#include "platform/tun_adapter.h"

namespace zav::platform {

// `deliver(frame)` takes each IPv4 frame (FrameSink's contract).
template <typename Device, typename Deliver>
Result<void, PlatformError> read_frames(const StopToken& cancel, Device& device, Deliver&& deliver,
                                        Ipv6Responder respond_ipv6) {
  const std::size_t header = device.frame_header_size();
  // One byte more than the largest frame, so that an oversized one is seen as such.
  std::vector<std::uint8_t> slot(header + MAX_PACKET_SIZE + 1);
  while (!cancel.is_cancelled()) {
    const auto received = device.receive(slot, READ_WAIT);
    if (!received) return unexpected(received.error());
    if (!*received) continue;
    const std::size_t size = **received;
    if (size < header + MIN_PACKET_SIZE || size > header + MAX_PACKET_SIZE) continue;

    const std::span<const std::uint8_t> frame(slot.data(), size);
    const std::span<const std::uint8_t> packet = frame.subspan(header);
    switch (packet[0] >> 4) {
      case 4:
        if (!deliver(frame)) return {};
        break;
      case 6:
        if (auto reply = respond_ipv6(packet)) {
          reply->insert(reply->begin(), header, 0);  // a header of zeros: complete, checksums included
          if (auto sent = device.send(*reply); !sent) return sent;
        }
        break;
      default:
        break;
    }
  }
  return {};
}

// Into a channel, dropping a frame when it is full.
template <typename Device>
Result<void, PlatformError> read_packets(const StopToken& cancel, Device& device, PacketChannel& packets,
                                         Ipv6Responder respond_ipv6) {
  auto deliver = [&packets](std::span<const std::uint8_t> frame) {
    return packets.try_send(boost::system::error_code(), PacketBuffer(frame.begin(), frame.end())) || packets.is_open();
  };
  return read_frames(cancel, device, deliver, respond_ipv6);
}

}  // namespace zav::platform
