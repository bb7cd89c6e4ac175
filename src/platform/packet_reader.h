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

// What a reader does with one received device frame: an IPv4 frame goes to `deliver(frame)`
// (FrameSink's contract), an IPv6 packet is answered through `respond_ipv6` and `device.send`,
// anything else (IP packets outside 20..=65535 bytes included) is dropped. False when `deliver`
// refused (the reader ends), the send's error when an answer could not be written.
template <typename Device, typename Deliver>
Result<bool, PlatformError> take_frame(Device& device, std::span<const std::uint8_t> frame, Deliver& deliver,
                                       Ipv6Responder respond_ipv6) {
  const std::size_t header = device.frame_header_size();
  if (frame.size() < header + MIN_PACKET_SIZE || frame.size() > header + MAX_PACKET_SIZE) return true;
  const std::span<const std::uint8_t> packet = frame.subspan(header);
  switch (packet[0] >> 4) {
    case 4:
      return deliver(frame);
    case 6:
      if (auto reply = respond_ipv6(packet)) {
        reply->insert(reply->begin(), header, 0);  // a header of zeros: complete, checksums included
        if (auto sent = device.send(*reply); !sent) return unexpected(sent.error());
      }
      return true;
    default:
      return true;
  }
}

// One byte more than the largest frame, so that an oversized one is seen as such.
inline std::size_t frame_slot_size(std::size_t frame_header_size) { return frame_header_size + MAX_PACKET_SIZE + 1; }

template <typename Device, typename Deliver>
Result<void, PlatformError> read_frames(const StopToken& cancel, Device& device, Deliver&& deliver,
                                        Ipv6Responder respond_ipv6) {
  std::vector<std::uint8_t> slot(frame_slot_size(device.frame_header_size()));
  while (!cancel.is_cancelled()) {
    const auto received = device.receive(slot, READ_WAIT);
    if (!received) return unexpected(received.error());
    if (!*received) continue;
    const auto taken = take_frame(device, std::span<const std::uint8_t>(slot.data(), **received), deliver, respond_ipv6);
    if (!taken) return unexpected(taken.error());
    if (!*taken) return {};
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
