#pragma once
// A QUIC-native stream's lane: the stream's own QUIC stream, which carries its frames both ways;
// the reader task that turns the peer's frames into the worker's events; and the stream permit the
// stream holds for its whole life. Its deadlines are on the plane's clock.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "common/stop_token.h"
#include "session/client_error.h"
#include "session/stream_frame_sink.h"
#include "session/stream_table.h"

namespace zav::session {

struct SessionContext;

// Takes a permit, opens the QUIC stream and starts its reader, which turns the peer's frames for
// stream `id` into `events`. The permit, the QUIC stream and the preface's write (the lane's
// open()) share one limit, the plane's native_stream_open_timeout. The lane's writes end by their
// deadlines or `stop`. Errors: SessionClosed, Timeout "client stream open", QuicConnection.
asio::awaitable<Result<std::unique_ptr<StreamFrameSink>, ClientError>> open_native_lane(
    std::shared_ptr<SessionContext> session, std::uint64_t id, StreamEventQueue events, StopToken stop);

}  // namespace zav::session
