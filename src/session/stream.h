#pragma once
// Logical streams: one relayed TCP connection through the session. open_stream() sends
// STREAM_OPEN and returns, once the server has answered STREAM_OPENED, the application's end of an
// in-memory pipe; a stream worker task turns the pipe's bytes into STREAM_DATA / STREAM_FIN and the
// server's stream frames back into bytes and acknowledgements.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "protocol/target_address.h"
#include "session/client_error.h"
#include "session/duplex_pipe.h"

namespace zav::session {

struct SessionContext;

// The application's end of a logical stream: an Asio async stream (async_read_some,
// async_write_some) with shutdown of the writing direction. Each direction buffers at most
// stream_buffer_size bytes. When the stream ends abnormally (a reset by the server, the session
// closing, a failure), reads see a connection reset and writes fail with broken_pipe. Dropping it
// ends the upload in order and resets the stream if the server is still sending.
class ApplicationStream {
 public:
  using executor_type = DuplexPipeEnd::executor_type;

  ApplicationStream(std::uint64_t id, DuplexPipeEnd pipe) : id_(id), pipe_(std::move(pipe)) {}

  std::uint64_t id() const { return id_; }
  executor_type get_executor() const { return pipe_.get_executor(); }

  template <typename MutableBufferSequence, typename CompletionToken>
  auto async_read_some(const MutableBufferSequence& buffers, CompletionToken&& token) {
    return pipe_.async_read_some(buffers, std::forward<CompletionToken>(token));
  }
  template <typename ConstBufferSequence, typename CompletionToken>
  auto async_write_some(const ConstBufferSequence& buffers, CompletionToken&& token) {
    return pipe_.async_write_some(buffers, std::forward<CompletionToken>(token));
  }
  // Whole blocks out and in, without copying (DuplexPipeEnd::async_take, async_give).
  template <typename CompletionToken>
  auto async_take(std::span<protocol::PayloadBuffer> out, CompletionToken&& token) {
    return pipe_.async_take(out, std::forward<CompletionToken>(token));
  }
  template <typename CompletionToken>
  auto async_give(protocol::PayloadBuffer& block, CompletionToken&& token) {
    return pipe_.async_give(block, std::forward<CompletionToken>(token));
  }

  // Ends the upload: the session sends STREAM_FIN after the bytes already written.
  void shutdown_write() { pipe_.shutdown_write(); }
  void close() { pipe_.close(); }
  // Ends the stream abnormally: the session resets it, and nothing written is delivered unless it
  // already left.
  void abort() { pipe_.abort(); }

 private:
  std::uint64_t id_;
  DuplexPipeEnd pipe_;
};

// Opens a stream to `target`. Errors: SessionClosed, Target, LimitExceeded ("stream ID space
// exhausted", "maximum streams per session reached"), Timeout "STREAM_OPEN", StreamReset with the
// server's code, InvalidHandshake "unexpected frame while opening stream".
asio::awaitable<Result<ApplicationStream, ClientError>> open_stream(std::shared_ptr<SessionContext> session,
                                                                   protocol::TargetAddress target);

}  // namespace zav::session
