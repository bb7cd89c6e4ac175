#pragma once
// Frames from a byte stream through one buffer, so a run of small frames costs one read; a large
// payload is read straight into the frame after what the buffer already holds. Unknown optional
// frames are skipped. The caller bounds the time of each frame.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "protocol/frame.h"
#include "session/byte_stream.h"
#include "session/client_error.h"

namespace zav::session {

class FrameInput {
 public:
  explicit FrameInput(ByteStreamReader& reader) : reader_(reader) {}

  // The next frame if the buffer already holds all of it (or a header the codec rejects), taken
  // without suspending; nullopt when bytes must be read first, which next() does. A run of frames
  // that arrived together thus costs no coroutine per frame.
  std::optional<Result<protocol::Frame, ClientError>> take_buffered();

  // The next frame; nullopt when a read returned no bytes. Errors: Protocol (I/O, with end of
  // stream as end_of_stream_error(), and the codec's errors).
  asio::awaitable<Result<std::optional<protocol::Frame>, ClientError>> next();

 private:
  std::size_t buffered() const { return end_ - begin_; }
  // The buffer's free tail, after moving what it holds to the front when the tail is used up.
  std::span<std::uint8_t> free_space();
  // Bytes a read returned, or its failure as a Protocol error naming `operation`.
  static Result<std::size_t, ClientError> checked(const IoResult& result, protocol::FrameIoOperation operation);

  static constexpr std::size_t BUFFER_LEN = 64 * 1024;

  ByteStreamReader& reader_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(BUFFER_LEN);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace zav::session
