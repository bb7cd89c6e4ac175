/*
 * Range-checks the adapter's settings and words its two kinds of error, one carrying a detail text
 * and the other an underlying cause.
 */
#include "netstack/config.h"

namespace zav::netstack {

NetstackError NetstackError::invalid_config(std::string text) {
  return NetstackError(NetstackErrorKind::InvalidConfig, std::move(text), std::nullopt);
}

// Only the cause's message is kept, its kind is dropped; detail_ stays empty because message()
// reads it for InvalidConfig alone.
NetstackError NetstackError::build(const IoError& cause) {
  return NetstackError(NetstackErrorKind::Build, {}, ErrorSource(cause.message));
}

std::string NetstackError::message() const {
  if (kind_ == NetstackErrorKind::InvalidConfig) return "invalid netstack configuration: " + detail_;
  return join_with_cause("failed to build userspace netstack", cause_);
}

Result<void, NetstackError> validate(const NetstackConfig& config) {
  // Both bounds are accepted, so 1280 and 9000 pass; the limits are repeated in the error text and
  // must change together.
  if (config.mtu < 1280 || config.mtu > 9000) {
    return unexpected(NetstackError::invalid_config("MTU must be within 1280..=9000"));
  }
  if (config.packet_queue < 8 || config.packet_queue > 4096) {
    return unexpected(NetstackError::invalid_config("packet_queue must be within 8..=4096"));
  }
  if (config.flow_queue < 1 || config.flow_queue > 1024) {
    return unexpected(NetstackError::invalid_config("flow_queue must be within 1..=1024"));
  }
  if (config.tcp_window < 16384 || config.tcp_window > 4194304) {
    return unexpected(NetstackError::invalid_config("tcp_window must be within 16 KiB..=4 MiB"));
  }
  return {};
}

}  // namespace zav::netstack
