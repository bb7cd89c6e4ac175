#pragma once
// The stack adapter's settings, their accepted ranges, and the error of building the adapter.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/result.h"

namespace zav::netstack {

struct NetstackConfig {
  std::size_t mtu = 1280;            // 1280..=9000
  std::size_t packet_queue = 256;    // 8..=4096 packets per packet channel
  std::size_t flow_queue = 128;      // 1..=1024 accepted connections waiting
  std::uint32_t tcp_window = 65536;  // 16 KiB..=4 MiB per TCP buffer
  // Every packet exchanged with the device starts with a virtio header (a Linux TUN opened with
  // IFF_VNET_HDR and checksum/segmentation offloads); TCP data then leaves as super-segments.
  bool device_offload = false;
};

// An I/O-style error of the bridge: a kind and an exact message.
enum class IoErrorKind { InvalidInput, InvalidData, BrokenPipe, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
};

enum class NetstackErrorKind { InvalidConfig, Build };

class NetstackError {
 public:
  static NetstackError invalid_config(std::string text);
  static NetstackError build(const IoError& cause);

  NetstackErrorKind kind() const { return kind_; }
  // "invalid netstack configuration: <text>" or "failed to build userspace netstack: <cause>".
  std::string message() const;
  const std::optional<ErrorSource>& cause() const { return cause_; }

 private:
  NetstackError(NetstackErrorKind kind, std::string detail, std::optional<ErrorSource> cause)
      : kind_(kind), detail_(std::move(detail)), cause_(std::move(cause)) {}

  NetstackErrorKind kind_;
  std::string detail_;
  std::optional<ErrorSource> cause_;
};

// Checks the fields in order; the first one out of range is reported.
Result<void, NetstackError> validate(const NetstackConfig& config);

}  // namespace zav::netstack
