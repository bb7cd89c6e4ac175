#pragma once
// The tuning block shared by every transport and session: queue sizes, buffer size and time-outs.
// Built once with the defaults by the transport selection and copied by value into each transport
// and session; each of them validates it before using it.
#include <chrono>
#include <cstddef>

#include "common/result.h"
#include "session/client_error.h"

namespace zav::session {

struct TransportSettings {
  std::size_t frame_queue_capacity = 128;
  std::size_t stream_event_capacity = 32;
  std::size_t stream_buffer_size = 65536;
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(6);
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(8);
  std::chrono::nanoseconds auth_timeout = std::chrono::seconds(8);
  std::chrono::nanoseconds keepalive_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds operation_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds stream_open_timeout = std::chrono::seconds(15);

  static TransportSettings defaults() { return {}; }

  // Success, or InvalidConfiguration naming the first failing check: time-outs, keepalive
  // against the operation time-out, frame queue, stream event queue, stream buffer.
  [[nodiscard]] Result<void, ClientError> validate() const;
};

}  // namespace zav::session
