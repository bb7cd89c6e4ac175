#include "common/async.h"
#include "protocol/control.h"
#include "session/crypto.h"
#include "session/session_tasks.h"

namespace zav::session {

asio::awaitable<Result<void, ClientError>> run_keepalive(SessionContext& session, FrameQueue control) {
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(session.settings.keepalive_interval);
  for (;;) {
    const bool slept = co_await until_stopped(sleep_for(interval), session.stop);
    if (!slept) co_return Result<void, ClientError>{};
    protocol::PingNonce nonce{};
    std::optional<protocol::PingNonce> probe;
    if (secure_random(nonce)) probe = session.stats->begin_probe(nonce, Clock::now());
    auto ping = probe ? build_frame_with_copy(protocol::FrameType::Ping, 0, 0, protocol::rtt_ping_payload(*probe))
                      : build_frame(protocol::FrameType::Ping, 0, 0);
    if (!ping) co_return unexpected(std::move(ping.error()));
    auto queued = co_await enqueue_frame(control, std::move(*ping), session.settings.operation_timeout, session.stop);
    if (!queued) {
      if (probe) session.stats->forget_probe(*probe);
      if (session.stop.is_cancelled()) co_return Result<void, ClientError>{};
      co_return queued;
    }
  }
}

}  // namespace zav::session
