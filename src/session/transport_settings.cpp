#include "session/transport_settings.h"

namespace zav::session {

Result<void, ClientError> TransportSettings::validate() const {
  // A negative duration cannot be waited for either, so it counts as zero.
  for (auto timeout : {connect_timeout, handshake_timeout, auth_timeout, keepalive_interval,
                       operation_timeout, stream_open_timeout}) {
    if (timeout <= std::chrono::nanoseconds::zero()) {
      return unexpected(ClientError::invalid_configuration("transport timeouts must be non-zero"));
    }
  }
  if (keepalive_interval >= operation_timeout) {
    return unexpected(ClientError::invalid_configuration(
        "transport keepalive interval must be below the operation timeout"));
  }
  if (frame_queue_capacity < 1 || frame_queue_capacity > 1024) {
    return unexpected(ClientError::invalid_configuration("frame queue capacity is outside 1..=1024"));
  }
  if (stream_event_capacity < 1 || stream_event_capacity > 256) {
    return unexpected(ClientError::invalid_configuration("stream event capacity is outside 1..=256"));
  }
  if (stream_buffer_size < 1024 || stream_buffer_size > 262144) {
    return unexpected(
        ClientError::invalid_configuration("stream buffer size is outside the protocol queue bounds"));
  }
  return {};
}

}  // namespace zav::session
