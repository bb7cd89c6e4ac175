#pragma once
// An in-memory duplex pipe: two connected ends that are Asio async streams (async_read_some,
// async_write_some). Each direction buffers at most `capacity` bytes; a writer that finds the
// buffer full waits for the reader. A logical stream's application pipe is one of these, and tests
// use one in place of a TLS connection.
//
// Ending: shutdown_write() lets the peer read what is buffered and then end of stream. Closing or
// destroying an end does the same for the peer's reads, fails the peer's writes with broken_pipe,
// and completes this end's own pending operations with operation_aborted. Both ends may be used
// from any thread; as with sockets, each end has at most one read and one write outstanding.
// Pending operations honour per-operation cancellation (they complete with operation_aborted).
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
#include <utility>
#include <vector>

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

  DuplexPipeEnd(DuplexPipeEnd&&) noexcept = default;
  DuplexPipeEnd& operator=(DuplexPipeEnd&& other) noexcept;
  DuplexPipeEnd(const DuplexPipeEnd&) = delete;
  DuplexPipeEnd& operator=(const DuplexPipeEnd&) = delete;
  ~DuplexPipeEnd();

  executor_type get_executor() const { return executor_; }

  template <typename MutableBufferSequence, typename CompletionToken>
  auto async_read_some(const MutableBufferSequence& buffers, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, MutableBuffers pieces) {
          auto work = completion_executor_for(handler);
          start_read(std::move(pieces), std::move(work), IoHandler(std::move(handler)));
        },
        token, MutableBuffers(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)));
  }

  template <typename ConstBufferSequence, typename CompletionToken>
  auto async_write_some(const ConstBufferSequence& buffers, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, ConstBuffers pieces) {
          auto work = completion_executor_for(handler);
          start_write(std::move(pieces), std::move(work), IoHandler(std::move(handler)));
        },
        token, ConstBuffers(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)));
  }

  // Ends this end's writing direction; later writes fail with broken_pipe.
  void shutdown_write();
  // Ends both directions as seen from the peer (see above). Idempotent.
  void close();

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

  void start_read(MutableBuffers buffers, asio::any_io_executor work, IoHandler handler);
  void start_write(ConstBuffers buffers, asio::any_io_executor work, IoHandler handler);

  std::shared_ptr<detail::DuplexPipeState> state_;
  int side_ = 0;
  asio::any_io_executor executor_;
};

// Two connected ends; `capacity` (at least 1) bounds each direction's buffer.
std::pair<DuplexPipeEnd, DuplexPipeEnd> make_duplex_pipe(asio::any_io_executor executor, std::size_t capacity);

}  // namespace zav::session
