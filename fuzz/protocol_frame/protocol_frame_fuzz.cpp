// The frame reader over a byte stream: reads frames until the stream fails, and checks that every
// frame read writes back to bytes that decode to the same frame, and that the one-buffer decoder
// agrees with the stream reader on the first frame.
#include <cstdint>
#include <cstdlib>

#include "protocol/frame.h"

using namespace zav::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  BufferReader reader(input);
  bool first = true;
  for (;;) {
    const std::size_t before = reader.remaining();
    auto frame = read_frame(reader);
    if (!frame) {
      if (frame.error().message().empty()) std::abort();
      break;
    }
    if (before - reader.remaining() < FRAME_HEADER_LEN + frame->payload().size()) std::abort();
    std::vector<std::uint8_t> written;
    BufferWriter writer(written);
    if (!write_frame(writer, *frame)) std::abort();
    if (written != encode_frame(*frame)) std::abort();
    auto decoded = decode_frame(written);
    if (!decoded || !(*decoded == *frame)) std::abort();
    if (first && before - reader.remaining() == written.size()) {
      // No optional frame was skipped: the first bytes are exactly this frame.
      auto exact = decode_frame(input.first(written.size()));
      if (!exact || !(*exact == *frame)) std::abort();
    }
    first = false;
  }
  (void)decode_frame(input);
  return 0;
}
