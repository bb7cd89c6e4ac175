#pragma once
// The background tasks of a session. Each returns success when it ends normally (the session was
// cancelled, or the writer's queues closed) and the error that ended it otherwise; the session
// turns an error into the task-failure duties.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/result.h"
#include "session/byte_stream.h"
#include "session/client_error.h"
#include "session/frame_queue.h"
#include "session/session_context.h"

namespace zav::session {

// Writes queued frames, control queue first, until both queues are empty and the session is
// cancelled. Failures: Timeout "frame write", Protocol (I/O), StreamIo "RTT PING flush" /
// "PONG flush".
asio::awaitable<Result<void, ClientError>> run_frame_writer(SessionContext& session, ByteStreamWriter& writer,
                                                            FrameQueue control);

// Reads and dispatches frames until the session is cancelled. Failures: Timeout "frame read",
// Protocol, InvalidHandshake (protocol violations), PeerError, LimitExceeded and the dispatch
// errors of streams and associations.
asio::awaitable<Result<void, ClientError>> run_frame_reader(SessionContext& session, ByteStreamReader& reader,
                                                            FrameQueue control);

// Receives the plane's DATAGRAMs until the session is cancelled: reassembles them, delivers them to
// their routes without waiting, expires incomplete ones every second, and closes the connection
// (code 257) once malformed_datagram_threshold malformed ones came in a row. Failures:
// InvalidHandshake "QUIC DATAGRAM malformed abuse threshold reached", QuicConnection.
asio::awaitable<Result<void, ClientError>> run_datagram_reader(SessionContext& session, QuicNativePlane& plane);

// Sends a PING every keepalive interval, carrying an RTT probe nonce when a probe slot is free.
asio::awaitable<Result<void, ClientError>> run_keepalive(SessionContext& session, FrameQueue control);

}  // namespace zav::session
