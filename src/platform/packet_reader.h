#pragma once
// The adapter's receive loop over any device with `receive(buffer, wait)` and `send(packet)` as
// TunAdapter has them; run_tun_reader runs it on the TUN device, tests on a scripted one.
#include <vector>

#include "common/result.h"
#include "common/stop_token.h"
#include "platform/packet_channel.h"
#include "platform/platform_error.h"
#include "platform/tun_adapter.h"

namespace zav::platform {

template <typename Device>
Result<void, PlatformError> read_packets(const StopToken& cancel, Device& device, PacketChannel& packets,
                                         Ipv6Responder respond_ipv6) {
  // One byte more than the largest packet, so that an oversized one is seen as such.
  std::vector<std::uint8_t> slot(kMaxPacketSize + 1);
  while (!cancel.is_cancelled()) {
    const auto received = device.receive(slot, kReadWait);
    if (!received) return unexpected(received.error());
    if (!*received) continue;
    const std::size_t size = **received;
    if (size < kMinPacketSize || size > kMaxPacketSize) continue;

    const std::span<const std::uint8_t> packet(slot.data(), size);
    switch (packet[0] >> 4) {
      case 4:
        if (!packets.try_send(boost::system::error_code(), PacketBuffer(packet.begin(), packet.end())) &&
            !packets.is_open()) {
          return {};
        }
        break;
      case 6:
        if (auto reply = respond_ipv6(packet)) {
          if (auto sent = device.send(*reply); !sent) return sent;
        }
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace zav::platform
