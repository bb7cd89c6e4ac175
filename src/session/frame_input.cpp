#include "session/frame_input.h"

#include <boost/asio/error.hpp>
#include <algorithm>
#include <cstring>
#include <variant>

namespace zav::session {

using protocol::Frame;
using protocol::FrameError;
using protocol::FrameIoOperation;

std::optional<Result<Frame, ClientError>> FrameInput::take_buffered() {
  for (;;) {
    if (buffered() < protocol::FRAME_HEADER_LEN) return std::nullopt;
    const std::span<const std::uint8_t, protocol::FRAME_HEADER_LEN> header(buffer_.data() + begin_,
                                                                          protocol::FRAME_HEADER_LEN);
    // A frame that is not all here is left to next(), which reads its payload in place.
    if (buffered() - protocol::FRAME_HEADER_LEN < protocol::announced_payload_length(header)) return std::nullopt;
    auto step = protocol::begin_frame_read(header);
    if (!step) return unexpected(ClientError::protocol(std::move(step.error())));
    begin_ += protocol::FRAME_HEADER_LEN;
    if (auto* incoming = std::get_if<protocol::IncomingFrame>(&*step)) {
      auto space = incoming->payload_space();
      if (!space.empty()) std::memcpy(space.data(), buffer_.data() + begin_, space.size());
      begin_ += space.size();
      return std::move(*incoming).finish();
    }
    begin_ += std::get<protocol::SkipPayload>(*step).length;
  }
}

asio::awaitable<Result<std::optional<Frame>, ClientError>> FrameInput::next() {
  using Outcome = Result<std::optional<Frame>, ClientError>;
  for (;;) {
    if (auto frame = take_buffered()) {
      if (!*frame) co_return unexpected(std::move(frame->error()));
      co_return std::optional<Frame>(std::move(**frame));
    }
    if (buffered() < protocol::FRAME_HEADER_LEN) {
      auto got = checked(co_await reader_.read_some(free_space()), FrameIoOperation::HeaderRead);
      if (!got || *got == 0) co_return got ? Outcome{std::nullopt} : unexpected(std::move(got.error()));
      end_ += *got;
      continue;
    }
    // The header is here and the payload is not complete.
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
        auto got = checked(co_await reader_.read_some(space.subspan(done)), FrameIoOperation::PayloadRead);
        if (!got) co_return unexpected(std::move(got.error()));
        if (*got == 0) co_return std::optional<Frame>{};
        done += *got;
      }
      co_return std::optional<Frame>(std::move(*incoming).finish());
    }
    for (std::uint32_t left = std::get<protocol::SkipPayload>(*step).length; left > 0;) {
      if (buffered() == 0) {
        auto got = checked(co_await reader_.read_some(free_space()), FrameIoOperation::OptionalPayloadSkip);
        if (!got || *got == 0) co_return got ? Outcome{std::nullopt} : unexpected(std::move(got.error()));
        end_ += *got;
      }
      const auto piece = std::min<std::size_t>(left, buffered());
      begin_ += piece;
      left -= static_cast<std::uint32_t>(piece);
    }
  }
}

std::span<std::uint8_t> FrameInput::free_space() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  return std::span(buffer_).subspan(end_);
}

Result<std::size_t, ClientError> FrameInput::checked(const IoResult& result, FrameIoOperation operation) {
  if (result.error) {
    const std::error_code ec = result.error == asio::error::eof ? protocol::end_of_stream_error()
                                                               : std::error_code(result.error);
    return unexpected(ClientError::protocol(FrameError::Io{operation, ec}));
  }
  return result.transferred;
}

}  // namespace zav::session
