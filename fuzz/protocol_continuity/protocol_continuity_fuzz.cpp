// decode_continuity. Input: one complete frame (header and payload); frames that the codec rejects
// are ignored. A decoded envelope must describe the frame it came from.
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "protocol/control.h"

using namespace zav::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = decode_frame(std::span<const std::uint8_t>(data, size));
  if (!frame) return 0;
  auto envelope = decode_continuity(*frame);
  if (!envelope) {
    if (envelope.error().kind() != FrameError::Kind::InvalidContinuity) std::abort();
    return 0;
  }
  const auto payload = frame->payload();
  if (frame->type() != FrameType::TcpContinuity || frame->object_id() % 2 == 0 || envelope->epoch == 0) std::abort();
  if (envelope->kind < 1 || envelope->kind > 7) std::abort();
  if (envelope->body.data() != payload.data() + CONTINUITY_HEADER_LEN ||
      envelope->body.size() != payload.size() - CONTINUITY_HEADER_LEN) {
    std::abort();
  }
  if (envelope->kind == CONTINUITY_KIND_OPEN) {
    if (!envelope->target) std::abort();
    auto encoded = envelope->target->encode();
    if (!encoded || !std::equal(encoded->begin(), encoded->end(), envelope->body.begin(), envelope->body.end())) {
      std::abort();
    }
  }
  if (envelope->kind == CONTINUITY_KIND_DATA &&
      (envelope->body.empty() || envelope->offset > std::numeric_limits<std::uint64_t>::max() - envelope->body.size())) {
    std::abort();
  }
  return 0;
}
