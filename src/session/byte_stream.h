#pragma once
// The two halves of the authenticated byte stream a session runs on (a TLS stream, the HTTPS
// tunnel's inner TLS, a QUIC stream, an in-memory pipe). The session is written against these
// small interfaces so it compiles once for every transport; split_byte_stream() adapts any Asio
// async stream. Operations honour cancellation through the awaiting coroutine's slot, so they can
// be raced against time-outs; no operation throws.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <concepts>
#include <exception>
#include <type_traits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace zav::session {

namespace asio = boost::asio;

// What a read or a write did: its error, and the bytes it moved before the error or the end.
struct IoResult {
  boost::system::error_code error;
  std::size_t transferred = 0;
};

class ByteStreamReader {
 public:
  virtual ~ByteStreamReader() = default;
  // Reads at least one byte, or fails (end of stream is asio::error::eof).
  virtual asio::awaitable<IoResult> read_some(std::span<std::uint8_t> out) = 0;
};

class ByteStreamWriter {
 public:
  virtual ~ByteStreamWriter() = default;
  // Writes every byte of every buffer, in order; on failure `transferred` tells how far it got.
  virtual asio::awaitable<IoResult> write_all(std::span<const asio::const_buffer> buffers) = 0;
  // Pushes out bytes a transport holds back; a no-op for streams that write through.
  virtual asio::awaitable<boost::system::error_code> flush() = 0;
  // Ends the stream for both directions; idempotent.
  virtual void close() = 0;
};

namespace detail {

// One read_some of an Asio stream as a IoResult, without a coroutine around the operation.
template <typename Stream>
asio::awaitable<IoResult> read_some_into(Stream& stream, std::span<std::uint8_t> out) {
  return stream.async_read_some(
      asio::buffer(out.data(), out.size()),
      asio::deferred([](boost::system::error_code ec, std::size_t n) { return asio::deferred.values(IoResult{ec, n}); }))(
      asio::use_awaitable);
}

template <typename Stream>
asio::awaitable<IoResult> write_all_of(Stream& stream, std::span<const asio::const_buffer> buffers) {
  auto [ec, n] = co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
  co_return IoResult{ec, n};
}

// A stream with coroutine members of these shapes (the TLS stream) is awaited directly rather
// than through its Asio operations.
template <typename Stream>
concept CoroutineReadStream = requires(Stream& stream, std::span<std::uint8_t> out) {
  { stream.read_some(out) } -> std::same_as<asio::awaitable<IoResult>>;
};
template <typename Stream>
concept CoroutineWriteStream = requires(Stream& stream, std::span<const asio::const_buffer> buffers) {
  { stream.write_all(buffers) } -> std::same_as<asio::awaitable<IoResult>>;
};

// The first non-empty buffer of a sequence: a read fills one buffer at a time.
template <typename BufferSequence>
auto first_buffer(const BufferSequence& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    if (it->size() > 0) return *it;
  }
  return std::decay_t<decltype(*asio::buffer_sequence_begin(buffers))>{};
}

// A coroutine's end as the completion of a read or a write, or of a handshake or a shutdown.
inline auto as_io_completion() {
  return asio::deferred([](std::exception_ptr thrown, IoResult result) {
    if (thrown) result.error = asio::error::operation_aborted;
    return asio::deferred.values(result.error, result.transferred);
  });
}

template <typename Stream>
class AsioStreamReader final : public ByteStreamReader {
 public:
  explicit AsioStreamReader(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> out) override {
    if constexpr (CoroutineReadStream<Stream>) {
      return stream_->read_some(out);
    } else {
      return read_some_into(*stream_, out);
    }
  }

 private:
  std::shared_ptr<Stream> stream_;
};

template <typename Stream, typename Closer>
class AsioStreamWriter final : public ByteStreamWriter {
 public:
  AsioStreamWriter(std::shared_ptr<Stream> stream, Closer closer) : stream_(std::move(stream)), closer_(std::move(closer)) {}
  asio::awaitable<IoResult> write_all(std::span<const asio::const_buffer> buffers) override {
    if constexpr (CoroutineWriteStream<Stream>) {
      return stream_->write_all(buffers);
    } else {
      return write_all_of(*stream_, buffers);
    }
  }
  asio::awaitable<boost::system::error_code> flush() override { co_return boost::system::error_code{}; }
  void close() override { closer_(*stream_); }

 private:
  std::shared_ptr<Stream> stream_;
  Closer closer_;
};

}  // namespace detail

struct ByteStreamHalves {
  std::unique_ptr<ByteStreamReader> reader;
  std::unique_ptr<ByteStreamWriter> writer;
  // Set for a stream whose reads and writes share state without a lock (a TLS stream): both halves
  // are then used only from this strand. Empty when each half may run anywhere.
  asio::any_io_executor strand;
};

// Both halves share `stream`; `closer(stream)` ends it. The stream must allow one read and one
// write in flight at once (as sockets, TLS streams on one strand and DuplexPipeEnd do).
template <typename Stream, typename Closer>
ByteStreamHalves split_byte_stream(Stream stream, Closer closer) {
  auto shared = std::make_shared<Stream>(std::move(stream));
  return {std::make_unique<detail::AsioStreamReader<Stream>>(shared),
          std::make_unique<detail::AsioStreamWriter<Stream, Closer>>(shared, std::move(closer))};
}

// For streams with a close() member.
template <typename Stream>
ByteStreamHalves split_byte_stream(Stream stream) {
  return split_byte_stream(std::move(stream), [](Stream& s) { s.close(); });
}

}  // namespace zav::session
