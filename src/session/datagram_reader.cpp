// The QUIC DATAGRAM reader: the receive side of the DATAGRAM data plane.
#include <limits>

#include "common/async.h"
#include "protocol/udp_fragment.h"
#include "session/session_tasks.h"

namespace zav::session {

namespace {

constexpr std::chrono::seconds kMaintenanceTick{1};

}  // namespace

asio::awaitable<Result<void, ClientError>> run_datagram_reader(SessionContext& session, QuicNativePlane& plane) {
  using Clock = std::chrono::steady_clock;
  auto& counters = plane.counters();
  protocol::FragmentReassembler reassembler;
  std::uint32_t consecutive_malformed = 0;
  auto expire = [&](Clock::time_point now) {
    const auto expired = reassembler.expire(now);
    if (expired.datagrams > 0) add_saturating(counters.reassemblies_expired, expired.datagrams);
  };
  auto next_tick = Clock::now() + kMaintenanceTick;
  for (;;) {
    if (session.stop.is_cancelled()) co_return Result<void, ClientError>{};
    // Bounded by the next tick rather than raced against it, so that no DATAGRAM is lost to a tick.
    auto received = co_await until_stopped(plane.connection().receive_datagram(next_tick), session.stop);
    if (!received) co_return Result<void, ClientError>{};
    if (!*received) co_return unexpected(ClientError::quic_connection(std::move(received->error())));
    const auto now = Clock::now();
    if (!**received) {
      expire(now);
      next_tick = now + kMaintenanceTick;
      continue;
    }
    const auto& envelope = ***received;
    add_saturating(counters.datagrams_received);
    expire(now);
    auto accepted = reassembler.accept(now, envelope);
    if (!accepted) {
      if (accepted.error().error_class() != protocol::FragmentErrorClass::Malformed) {
        add_saturating(counters.rejected_fragments);
        continue;
      }
      add_saturating(counters.malformed_datagrams);
      if (++consecutive_malformed < plane.config().malformed_datagram_threshold) continue;
      add_saturating(counters.malformed_threshold_closes);
      plane.connection().close(QUIC_MALFORMED_DATAGRAM_CLOSE_CODE, std::string(QUIC_MALFORMED_DATAGRAM_CLOSE_REASON));
      co_return unexpected(ClientError::invalid_handshake("QUIC DATAGRAM malformed abuse threshold reached"));
    }
    consecutive_malformed = 0;
    if (!*accepted) continue;
    auto& datagram = **accepted;
    if (datagram.bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
      co_return unexpected(datagram_client_error(
          QuicNativeError::of(QuicNativeErrorKind::DatagramInconsistent, "UDP datagram byte budget exceeds u32")));
    }
    (void)plane.deliver(RouteItem{std::move(datagram.bytes), datagram.association_id, datagram.epoch,
                                  datagram.identity, {}});
  }
}

}  // namespace zav::session
