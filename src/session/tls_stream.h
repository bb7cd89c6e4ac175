#pragma once
// A TLS connection over a TCP socket (or carried inside another TLS connection) whose records pass
// through buffers of our own rather than through a fixed-size BIO pair: a write seals a whole batch
// into records and sends them with one system call, a read takes everything the socket holds (up to
// INPUT_CAPACITY) and decrypts as many records as the caller has room for. One read and one write
// may be in flight at once; every operation must run on the socket's executor, which must be a strand
// (or a single thread).
//
// The coroutine members are the fast path. The async_* members adapt them to Asio's stream
// concepts for composed operations (reading a whole frame, writing a whole buffer).
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "session/byte_stream.h"

namespace zav::session {

namespace detail {

struct TlsStreamState;

inline auto as_error_completion() {
  return asio::deferred([](std::exception_ptr thrown, boost::system::error_code error) {
    if (thrown) error = asio::error::operation_aborted;
    return asio::deferred.values(error);
  });
}

}  // namespace detail

class TlsStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  // What one socket read may bring in: sixteen full records.
  static constexpr std::size_t INPUT_CAPACITY = 256 * 1024;

  TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context);
  // A TLS connection carried inside `carrier`'s: its records are the carrier's plaintext.
  TlsStream(TlsStream carrier, asio::ssl::context& context);
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  SSL* native_handle() const;
  // The TCP socket under every TLS layer.
  asio::ip::tcp::socket& next_layer();
  asio::ip::tcp::socket& lowest_layer() { return next_layer(); }
  executor_type get_executor();

  // The TLS handshake as `side`. A failure carries OpenSSL's reason (the SSL error category), or
  // the socket's error; the alert that explains a failure is sent before it returns.
  asio::awaitable<boost::system::error_code> handshake(asio::ssl::stream_base::handshake_type side);
  // At least one byte, as many as the records already here fill. The peer's close_notify reads as
  // asio::error::eof, an end without one as asio::ssl::error::stream_truncated.
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> out);
  // Every byte, sealed as one run of records and sent with one write.
  asio::awaitable<IoResult> write_all(std::span<const asio::const_buffer> buffers);
  // Sends close_notify, then reads (discarding) until the peer's close_notify or the connection's
  // end, so that the peer has read everything before the caller closes the socket.
  asio::awaitable<boost::system::error_code> shutdown();

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    const asio::mutable_buffer first = detail::first_buffer(buffers);
    auto out = std::span<std::uint8_t>(static_cast<std::uint8_t*>(first.data()), first.size());
    return asio::co_spawn(get_executor(), read_some(out), detail::as_io_completion())(std::forward<Token>(token));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::co_spawn(get_executor(), write_sequence(buffers), detail::as_io_completion())(std::forward<Token>(token));
  }

  template <typename Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type side, Token&& token) {
    return asio::co_spawn(get_executor(), handshake(side), detail::as_error_completion())(std::forward<Token>(token));
  }

  template <typename Token>
  auto async_shutdown(Token&& token) {
    return asio::co_spawn(get_executor(), shutdown(), detail::as_error_completion())(std::forward<Token>(token));
  }

 private:
  void attach(asio::ssl::context& context);

  template <typename ConstBufferSequence>
  asio::awaitable<IoResult> write_sequence(ConstBufferSequence buffers) {
    std::vector<asio::const_buffer> list(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
    co_return co_await write_all(list);
  }

  std::unique_ptr<detail::TlsStreamState> state_;
};

// The two halves of an established TLS stream for a session, both on the stream's strand;
// `closer(stream)` ends it.
template <typename Closer>
ByteStreamHalves split_tls_stream(TlsStream stream, Closer closer) {
  asio::any_io_executor strand = stream.get_executor();
  auto halves = split_byte_stream(std::move(stream), std::move(closer));
  halves.strand = std::move(strand);
  return halves;
}

}  // namespace zav::session
