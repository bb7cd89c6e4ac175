// The QUIC DATAGRAM reader: the receive side of the DATAGRAM data plane.
#include <limits>

#include "common/async.h"
#include "session/datagram_intake.h"
#include "session/session_tasks.h"

namespace zav::session {

namespace {

constexpr std::chrono::seconds MAINTENANCE_TICK{1};

}  // namespace

void DatagramIntake::expire(TimePoint now) {
  const auto expired = reassembler_.expire(now);
  if (expired.datagrams > 0) add_saturating(plane_.counters().reassemblies_expired, expired.datagrams);
}

DatagramIntake::Verdict DatagramIntake::receive(TimePoint now, std::span<const std::uint8_t> envelope) {
  auto& counters = plane_.counters();
  add_saturating(counters.datagrams_received);
  expire(now);
  auto accepted = reassembler_.accept(now, envelope);
  if (!accepted) {
    if (accepted.error().error_class() != protocol::FragmentErrorClass::Malformed) {
      add_saturating(counters.rejected_fragments);
      return Verdict::Continue;
    }
    add_saturating(counters.malformed_datagrams);
    if (++consecutive_malformed_ < plane_.config().malformed_datagram_threshold) return Verdict::Continue;
    add_saturating(counters.malformed_threshold_closes);
    return Verdict::ThresholdReached;
  }
  consecutive_malformed_ = 0;
  if (!*accepted) return Verdict::Continue;
  auto& datagram = **accepted;
  if (datagram.bytes.size() > std::numeric_limits<std::uint32_t>::max()) return Verdict::Inconsistent;
  (void)plane_.deliver(
      RouteItem{std::move(datagram.bytes), datagram.association_id, datagram.epoch, datagram.identity, {}});
  return Verdict::Continue;
}

asio::awaitable<Result<void, ClientError>> run_datagram_reader(SessionContext& session, QuicNativePlane& plane) {
  const zav::Clock& clock = plane.clock();
  DatagramIntake intake(plane);
  auto next_tick = clock.now() + MAINTENANCE_TICK;
  for (;;) {
    if (session.stop.is_cancelled()) co_return Result<void, ClientError>{};
    // Bounded by the next tick rather than raced against it, so that no DATAGRAM is lost to a tick.
    auto received = co_await plane.connection().receive_datagram(next_tick, session.stop);
    if (session.stop.is_cancelled()) co_return Result<void, ClientError>{};
    if (!received) co_return unexpected(ClientError::quic_connection(std::move(received.error())));
    const auto now = clock.now();
    if (!*received) {
      intake.expire(now);
      next_tick = now + MAINTENANCE_TICK;
      continue;
    }
    switch (intake.receive(now, **received)) {
      case DatagramIntake::Verdict::Continue: break;
      case DatagramIntake::Verdict::ThresholdReached:
        plane.connection().close(QUIC_MALFORMED_DATAGRAM_CLOSE_CODE, std::string(QUIC_MALFORMED_DATAGRAM_CLOSE_REASON));
        co_return unexpected(ClientError::invalid_handshake("QUIC DATAGRAM malformed abuse threshold reached"));
      case DatagramIntake::Verdict::Inconsistent:
        co_return unexpected(datagram_client_error(
            QuicNativeError::of(QuicNativeErrorKind::DatagramInconsistent, "UDP datagram byte budget exceeds u32")));
    }
  }
}

}  // namespace zav::session
