#include "session/frame_input.h"

#include <boost/asio/error.hpp>
#include <algorithm>
#include <cstring>
#include <variant>

namespace zav::session {

using protocol::Frame;
using protocol::FrameError;
using protocol::FrameIoOperation;

asio::awaitable<Result<std::optional<Frame>, ClientError>> FrameInput::next() {
  for (;;) {
    while (buffered() < protocol::FRAME_HEADER_LEN) {
      auto filled = co_await fill(FrameIoOperation::HeaderRead);
      if (!filled || !*filled) co_return filled ? Result<std::optional<Frame>, ClientError>{std::nullopt}
                                                : unexpected(std::move(filled.error()));
    }
    std::span<const std::uint8_t, protocol::FRAME_HEADER_LEN> header(buffer_.data() + begin_, protocol::FRAME_HEADER_LEN);
    auto step = protocol::begin_frame_read(header);
    if (!step) co_return unexpected(ClientError::protocol(std::move(step.error())));
    begin_ += protocol::FRAME_HEADER_LEN;
    if (auto* incoming = std::get_if<protocol::IncomingFrame>(&*step)) {
      auto space = incoming->payload_space();
      const std::size_t from_buffer = std::min(space.size(), buffered());
      if (from_buffer > 0) std::memcpy(space.data(), buffer_.data() + begin_, from_buffer);
      begin_ += from_buffer;
      for (std::size_t done = from_buffer; done < space.size();) {
        auto got = co_await read_some(space.subspan(done), FrameIoOperation::PayloadRead);
        if (!got) co_return unexpected(std::move(got.error()));
        if (*got == 0) co_return std::optional<Frame>{};
        done += *got;
      }
      co_return std::optional<Frame>(std::move(*incoming).finish());
    }
    for (std::uint32_t left = std::get<protocol::SkipPayload>(*step).length; left > 0;) {
      if (buffered() == 0) {
        auto filled = co_await fill(FrameIoOperation::OptionalPayloadSkip);
        if (!filled || !*filled) co_return filled ? Result<std::optional<Frame>, ClientError>{std::nullopt}
                                                  : unexpected(std::move(filled.error()));
      }
      const auto piece = std::min<std::size_t>(left, buffered());
      begin_ += piece;
      left -= static_cast<std::uint32_t>(piece);
    }
  }
}

asio::awaitable<Result<bool, ClientError>> FrameInput::fill(FrameIoOperation operation) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  auto got = co_await read_some(std::span(buffer_).subspan(end_), operation);
  if (!got) co_return unexpected(std::move(got.error()));
  end_ += *got;
  co_return *got > 0;
}

asio::awaitable<Result<std::size_t, ClientError>> FrameInput::read_some(std::span<std::uint8_t> out,
                                                                        FrameIoOperation operation) {
  const auto result = co_await reader_.read_some(out);
  if (result.error) {
    const std::error_code ec = result.error == asio::error::eof ? protocol::end_of_stream_error()
                                                               : std::error_code(result.error);
    co_return unexpected(ClientError::protocol(FrameError::Io{operation, ec}));
  }
  co_return result.transferred;
}

}  // namespace zav::session
