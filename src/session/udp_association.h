#pragma once
// UDP associations: one relayed UDP flow through the session (UDP_OPEN, UDP_DATAGRAM, UDP_CLOSE).
// The handle sends and receives datagrams; a close task per association removes it from the table
// and, when the client ends it, tells the server with UDP_CLOSE.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "common/stop_token.h"
#include "protocol/target_address.h"
#include "session/client_error.h"
#include "session/quic_native_plane.h"
#include "session/receive_tracker.h"
#include "session/session_stats.h"
#include "session/udp_association_table.h"

namespace zav::session {

struct SessionContext;

namespace detail {
struct UdpAssociationShared;  // what the close task shares with the handle
}

class UdpAssociation {
 public:
  UdpAssociation(UdpAssociation&&) noexcept = default;
  UdpAssociation& operator=(UdpAssociation&&) noexcept = default;
  UdpAssociation(const UdpAssociation&) = delete;
  UdpAssociation& operator=(const UdpAssociation&) = delete;
  // Dropping the handle ends the association like close() but does not wait.
  ~UdpAssociation();

  std::uint64_t id() const { return id_; }
  std::uint64_t wire_epoch() const { return wire_epoch_; }
  bool is_dns() const { return dns_; }
  const ReceiveTracker& tracker() const { return tracker_; }

  // One datagram of at most 65507 bytes. Errors: SessionClosed (session or association closed),
  // LimitExceeded ("UDP datagram exceeds the IPv4 payload ceiling", "UDP datagram identity space
  // exhausted"), the enqueue errors; on a QUIC DATAGRAM route the plane's send errors
  // (UdpAdmissionUnavailable, UdpDeliveryUnknown, ...). The payload becomes the frame's without a
  // copy.
  asio::awaitable<Result<void, ClientError>> send(protocol::PayloadBuffer payload);
  // As above with a copy of `payload`, made before this returns; a copy that cannot be allocated
  // is the protocol error AllocationFailed.
  asio::awaitable<Result<void, ClientError>> send(std::span<const std::uint8_t> payload);

  // The next datagram from the server. Ends with PeerError when the server closed the association
  // with a code, SessionClosed when it closed without one or the session or association closed,
  // InvalidHandshake or LimitExceeded from the receive tracker, InvalidHandshake "QUIC DATAGRAM
  // route delivered a mismatched association epoch" for a route item of another association. A
  // framed datagram's payload is handed on as the reader filled it.
  asio::awaitable<Result<protocol::PayloadBuffer, ClientError>> recv();
  // What recv() returns without waiting: nullopt when nothing has arrived and the association is
  // still open. A caller that waits does so on the event given at the open, which moves on with
  // every arrival and when the association closes.
  std::optional<Result<protocol::PayloadBuffer, ClientError>> try_recv();

  // Ends the association and waits for its close task, at most twice the operation time-out
  // (Timeout "UDP_CLOSE cleanup"; TaskJoin when the task failed).
  asio::awaitable<Result<void, ClientError>> close();

 private:
  friend asio::awaitable<Result<UdpAssociation, ClientError>> open_udp_association(
      std::shared_ptr<SessionContext> session, protocol::TargetAddress target, AsyncEvent readable);

  using Shared = detail::UdpAssociationShared;
  UdpAssociation(std::shared_ptr<SessionContext> session, std::uint64_t id, std::uint64_t wire_epoch, bool dns,
                 UdpInboundQueue inbound, std::optional<RouteReceiver> route, std::shared_ptr<Shared> shared,
                 ActiveGuard active);

  std::shared_ptr<SessionContext> session_;
  std::uint64_t id_ = 0;
  std::uint64_t wire_epoch_ = 0;
  bool dns_ = false;
  std::uint64_t next_send_identity_ = 1;
  UdpInboundQueue inbound_;
  // The QUIC DATAGRAM route the server's datagrams arrive on, when the plane carries them.
  std::optional<RouteReceiver> route_;
  ReceiveTracker tracker_;
  std::shared_ptr<Shared> shared_;
  ActiveGuard active_;
};

// Opens an association to `target`. Errors: SessionClosed, Target, LimitExceeded ("UDP
// association ID space exhausted", "maximum UDP associations reached"), InvalidHandshake
// ("duplicate active UDP association identity"), the enqueue errors. With the plane's DATAGRAM
// data plane, a route is registered first (its errors as the plane maps them; InvalidHandshake
// "UDP association ID and epoch must be non-zero") and the open waits for the server to have taken
// UDP_OPEN (a control fence) before any datagram can be sent; a fence that fails ends the session.
// The association's arrivals and its close notify `readable`, so that its owner can wait for them
// and for its own work through one event.
asio::awaitable<Result<UdpAssociation, ClientError>> open_udp_association(std::shared_ptr<SessionContext> session,
                                                                          protocol::TargetAddress target,
                                                                          AsyncEvent readable = AsyncEvent());

}  // namespace zav::session
