#include "platform/packet_reader.h"
#include "platform/tun_adapter.h"

namespace zav::platform {

Result<void, PlatformError> run_tun_reader(StopToken cancel, std::shared_ptr<TunAdapter> adapter,
                                           std::shared_ptr<PacketChannel> packets, Ipv6Responder respond_ipv6) {
  return read_packets(cancel, *adapter, *packets, respond_ipv6);
}

Result<void, PlatformError> run_tun_frame_reader(StopToken cancel, std::shared_ptr<TunAdapter> adapter, FrameSink sink,
                                                 Ipv6Responder respond_ipv6) {
  return read_frames(cancel, *adapter, sink, respond_ipv6);
}

}  // namespace zav::platform
