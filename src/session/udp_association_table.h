#pragma once
// The per-session table of UDP associations: association ID -> the association's inbound queue,
// its wire epoch and whether it has a QUIC DATAGRAM route. At most 256 entries.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/result.h"
#include "protocol/control.h"
#include "protocol/payload_buffer.h"
#include "session/bounded_queue.h"
#include "session/client_error.h"

namespace zav::session {

inline constexpr std::size_t MAX_UDP_ASSOCIATIONS = 256;
using protocol::MAX_UDP_DATAGRAM_LEN;

// One item of an association's inbound queue: a server datagram, or the server's close.
struct UdpInboundItem {
  protocol::PayloadBuffer payload;
  std::uint64_t identity = 0;
  bool close_marker = false;
  std::optional<protocol::PublicErrorCode> close_code;
};

using UdpInboundQueue = BoundedQueue<UdpInboundItem>;

struct UdpAssociationEntry {
  UdpInboundQueue inbound;
  std::uint64_t wire_epoch = 0;
  bool quic_route = false;
};

class UdpAssociationTable {
 public:
  // LimitExceeded "maximum UDP associations reached"; InvalidHandshake "duplicate active UDP
  // association identity".
  [[nodiscard]] Result<void, ClientError> insert(std::uint64_t id, UdpAssociationEntry entry);
  std::optional<UdpAssociationEntry> find(std::uint64_t id) const;
  // Removes the entry only if it still holds `inbound` (a newer association keeps its entry).
  bool remove_if_same(std::uint64_t id, const UdpInboundQueue& inbound);
  // UDP_CLOSE: removes and returns the entry when its wire epoch is `epoch`.
  std::optional<UdpAssociationEntry> take_if_epoch(std::uint64_t id, std::uint64_t epoch);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, UdpAssociationEntry> entries_;
};

}  // namespace zav::session
