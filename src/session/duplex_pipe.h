#pragma once
// An in-memory duplex pipe: two connected ends that are Asio async streams (async_read_some,
// async_write_some). Each direction buffers at most `capacity` bytes; a writer that finds the
// buffer full waits for the reader. A logical stream's application pipe is one of these, and tests
// use one in place of a TLS connection.
//
// Ending: shutdown_write() lets the peer read what is buffered and then end of stream. Closing or
// destroying an end does the same for the peer's reads, fails the peer's writes with broken_pipe,
// and completes this end's own pending operations with operation_aborted. Aborting an end is a
// close whose peer reads fail with connection_reset at once, the unread bytes discarded (unless
// the writing direction had already ended in order). Both ends may be used
// from any thread; as with sockets, each end has at most one read and one write outstanding.
// Pending operations honour per-operation cancellation (they complete with operation_aborted).
//
// The buffered bytes live in owned blocks of BLOCK_LEN bytes, allocated as writes need them and
// released as reads drain them, so an idle pipe holds no buffer. Besides copying reads and writes,
// an end can move whole blocks out (async_take) and in (async_give): a stream worker hands the
// application's bytes to the frames, and the frames' bytes to the application, without copying.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "protocol/payload_buffer.h"

namespace zav::session {

namespace asio = boost::asio;

namespace detail {
struct DuplexPipeState;
}

class DuplexPipeEnd {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  // An operation's buffers; the common sequences (up to four pieces for reads, header and payload
  // for writes) need no allocation.
  using MutableBuffers = boost::container::small_vector<asio::mutable_buffer, 4>;
  using ConstBuffers = boost::container::small_vector<asio::const_buffer, 2>;
  // Written bytes are stored in blocks of this size (one stream chunk).
  static constexpr std::size_t BLOCK_LEN = protocol::PayloadBuffer::POOLED_LEN;

  DuplexPipeEnd(DuplexPipeEnd&&) noexcept = default;
  DuplexPipeEnd& operator=(DuplexPipeEnd&& other) noexcept;
  DuplexPipeEnd(const DuplexPipeEnd&) = delete;
  DuplexPipeEnd& operator=(const DuplexPipeEnd&) = delete;
  ~DuplexPipeEnd();

  executor_type get_executor() const { return executor_; }

  template <typename MutableBufferSequence, typename CompletionToken>
  auto async_read_some(const MutableBufferSequence& buffers, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, MutableBuffers&& pieces) {
          auto work = completion_executor_for(handler);
          start_read(std::move(pieces), {}, std::move(work), IoHandler(std::move(handler)));
        },
        token, MutableBuffers(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)));
  }

  // Moves the buffered bytes out in whole blocks, oldest first: up to out.size() of them, into
  // the leading elements of `out` (which must be empty and stay alive until completion). Completes
  // with the number of bytes taken, or end of stream (eof) as a read does.
  template <typename CompletionToken>
  auto async_take(std::span<protocol::PayloadBuffer> out, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::span<protocol::PayloadBuffer> blocks) {
          auto work = completion_executor_for(handler);
          start_read({}, blocks, std::move(work), IoHandler(std::move(handler)));
        },
        token, out);
  }

  template <typename ConstBufferSequence, typename CompletionToken>
  auto async_write_some(const ConstBufferSequence& buffers, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, ConstBuffers&& pieces) {
          auto work = completion_executor_for(handler);
          start_write(std::move(pieces), nullptr, std::move(work), IoHandler(std::move(handler)));
        },
        token, ConstBuffers(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)));
  }

  // Writes all of `block` (which must stay alive until completion): the pipe keeps the block
  // itself when it fits whole and is not small, and copies it otherwise. Completes with the
  // block's size once every byte is in the pipe.
  template <typename CompletionToken>
  auto async_give(protocol::PayloadBuffer& block, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, protocol::PayloadBuffer* given) {
          auto work = completion_executor_for(handler);
          start_write({}, given, std::move(work), IoHandler(std::move(handler)));
        },
        token, &block);
  }

  // Ends this end's writing direction; later writes fail with broken_pipe.
  void shutdown_write();
  // Ends both directions as seen from the peer (see above). Idempotent.
  void close();
  // As close(), but the peer reads a connection reset rather than end of stream.
  void abort();

 private:
  friend std::pair<DuplexPipeEnd, DuplexPipeEnd> make_duplex_pipe(asio::any_io_executor, std::size_t);
  DuplexPipeEnd(std::shared_ptr<detail::DuplexPipeState> state, int side, asio::any_io_executor executor)
      : state_(std::move(state)), side_(side), executor_(std::move(executor)) {}

  // Completions run on the handler's executor (this end's by default). An operation that has to
  // wait keeps that executor busy (see park) so that a runtime does not stop under a waiting reader.
  template <typename Handler>
  asio::any_io_executor completion_executor_for(const Handler& handler) const {
    return asio::any_io_executor(asio::get_associated_executor(handler, executor_));
  }

  void end(bool reset);
  // A read copies into `buffers`, or takes blocks into `blocks` when that is not empty.
  void start_read(MutableBuffers&& buffers, std::span<protocol::PayloadBuffer> blocks, asio::any_io_executor work,
                  IoHandler handler);
  // A write copies from `buffers`, or gives `block` when that is set.
  void start_write(ConstBuffers&& buffers, protocol::PayloadBuffer* block, asio::any_io_executor work, IoHandler handler);

  std::shared_ptr<detail::DuplexPipeState> state_;
  int side_ = 0;
  asio::any_io_executor executor_;
};

// Two connected ends; `capacity` (at least 1) bounds each direction's buffer.
std::pair<DuplexPipeEnd, DuplexPipeEnd> make_duplex_pipe(asio::any_io_executor executor, std::size_t capacity);

}  // namespace zav::session
