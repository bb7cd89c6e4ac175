#pragma once
// read_frame and write_frame over Asio streams, for the session. Header-only so that the protocol
// library itself stays free of Asio; the decoding is the same begin_frame_read as the synchronous
// forms in frame.h. The stream is borrowed: the caller keeps it alive until the operation finishes
// (co_await it directly). Asio errors never escape as exceptions; they become FrameError::Io.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "protocol/frame.h"

// g++-12 at -O1 and above reports the coroutine frame's sized delete as mismatched with its new
// (a known false positive for Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zav::protocol {

// Reads one frame from an AsyncReadStream; unknown optional frames are skipped.
template <typename AsyncReadStream>
boost::asio::awaitable<Result<Frame, FrameError>> async_read_frame(AsyncReadStream& stream) {
  namespace asio = boost::asio;
  const auto as_tuple = asio::as_tuple(asio::use_awaitable);
  FrameHeaderBytes header;
  for (;;) {
    auto [header_ec, header_read] = co_await asio::async_read(stream, asio::buffer(header), as_tuple);
    if (header_ec) co_return unexpected(FrameError::Io{FrameIoOperation::HeaderRead, header_ec});
    auto step = begin_frame_read(header);
    if (!step) co_return unexpected(std::move(step.error()));
    if (auto* incoming = std::get_if<IncomingFrame>(&*step)) {
      const auto space = incoming->payload_space();
      if (!space.empty()) {
        auto [ec, read] = co_await asio::async_read(stream, asio::buffer(space.data(), space.size()), as_tuple);
        if (ec) co_return unexpected(FrameError::Io{FrameIoOperation::PayloadRead, ec});
      }
      co_return std::move(*incoming).finish();
    }
    std::array<std::uint8_t, OPTIONAL_SKIP_CHUNK_LEN> scratch;
    for (std::uint32_t left = std::get<SkipPayload>(*step).length; left > 0;) {
      const auto piece = std::min<std::size_t>(left, scratch.size());
      auto [ec, read] = co_await asio::async_read(stream, asio::buffer(scratch.data(), piece), as_tuple);
      if (ec) co_return unexpected(FrameError::Io{FrameIoOperation::OptionalPayloadSkip, ec});
      left -= static_cast<std::uint32_t>(piece);
    }
  }
}

// Writes one frame to an AsyncWriteStream as one gathered write of header and payload; the
// operation of a failure follows from how far the write got. Does not flush.
template <typename AsyncWriteStream>
boost::asio::awaitable<Result<void, FrameError>> async_write_frame(AsyncWriteStream& stream, const Frame& frame) {
  namespace asio = boost::asio;
  if (auto valid = validate_frame(frame.type(), frame.object_id(), frame.offset(), frame.payload().size()); !valid) {
    co_return valid;
  }
  const FrameHeaderBytes header = encode_frame_header(frame);
  const std::array<asio::const_buffer, 2> buffers = {
      asio::buffer(header), asio::buffer(frame.payload().data(), frame.payload().size())};
  auto [ec, written] = co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    const auto operation = written < FRAME_HEADER_LEN ? FrameIoOperation::HeaderWrite : FrameIoOperation::PayloadWrite;
    co_return unexpected(FrameError::Io{operation, ec});
  }
  co_return Result<void, FrameError>{};
}

}  // namespace zav::protocol

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
