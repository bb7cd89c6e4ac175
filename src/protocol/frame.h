#pragma once
// The session protocol's unit: a 28-byte header followed by at most 64 KiB of payload.
//
//   offset 0  magic "ZAV1"        offset 8   object_id (u64)
//   offset 4  version 1           offset 16  offset (u64)
//   offset 5  frame type          offset 24  payload length (u32, at most 65536)
//   offset 6  flags (u16, only FLAG_OPTIONAL defined)
//
// Every integer is big-endian. Each frame type restricts the payload length, whether the payload
// may be empty, whether object_id is zero and whether offset is meaningful; a `Frame` always obeys
// those rules. Reading and writing work over any ordered byte stream: the synchronous templates
// here take a reader with `read_exact` or a writer with `write_all`; frame_io_async.h offers the
// same over Asio streams, sharing the decoding steps below.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "common/byte_order.h"
#include "common/result.h"
#include "protocol/payload_buffer.h"

namespace zav::protocol {

inline constexpr std::array<std::uint8_t, 4> FRAME_MAGIC = {'Z', 'A', 'V', '1'};
inline constexpr std::uint8_t WIRE_VERSION = 1;
inline constexpr std::size_t FRAME_HEADER_LEN = 28;
inline constexpr std::uint16_t FLAG_OPTIONAL = 0x0001;
// The largest payload of any frame, and of STREAM_DATA, TCP_CONTINUITY and UDP_DATAGRAM.
inline constexpr std::uint32_t MAX_FRAME_PAYLOAD_LEN = 65536;
// The largest payload of every other frame type.
inline constexpr std::uint32_t MAX_CONTROL_PAYLOAD_LEN = 4096;
// Unknown optional frames are discarded through one scratch area of this size.
inline constexpr std::size_t OPTIONAL_SKIP_CHUNK_LEN = 1024;

enum class FrameType : std::uint8_t {
  ClientHello = 0x01,
  ServerHello = 0x02,
  Auth = 0x03,
  SessionCreated = 0x04,
  Error = 0x05,
  Goaway = 0x06,
  StreamOpen = 0x10,
  StreamOpened = 0x11,
  StreamData = 0x12,
  StreamAck = 0x13,
  StreamFin = 0x14,
  StreamReset = 0x15,
  TcpContinuity = 0x16,
  UdpOpen = 0x20,
  UdpDatagram = 0x21,
  UdpClose = 0x22,
  Ping = 0x30,
  Pong = 0x31,
};

// The type a decoded header carries when its code is unknown and FLAG_OPTIONAL is set; no known
// type uses code 0.
inline constexpr FrameType UNKNOWN_OPTIONAL_FRAME_TYPE = FrameType{0};

constexpr std::uint8_t frame_type_code(FrameType type) { return static_cast<std::uint8_t>(type); }
// The known type with this code, or nullopt.
std::optional<FrameType> frame_type_from_code(std::uint8_t code);
// The protocol's label, e.g. "STREAM_OPENED"; "UNKNOWN" for a code that is not a known type.
std::string_view frame_type_label(FrameType type);
// The variant name, e.g. "StreamOpened"; "Unknown" for a code that is not a known type.
std::string_view frame_type_name(FrameType type);

// The per-type rules. They are defined for every code, known or not, so that validation never
// has to trust its input: codes 7..=47 require a non-zero object_id, all others zero.
std::uint32_t max_payload_len(FrameType type);
bool allows_empty_payload(FrameType type);
bool requires_nonzero_object_id(FrameType type);
bool defines_offset(FrameType type);

// The step of frame I/O that failed.
enum class FrameIoOperation : std::uint8_t { HeaderRead, PayloadRead, OptionalPayloadSkip, HeaderWrite, PayloadWrite };
std::string_view frame_io_operation_name(FrameIoOperation operation);

// The error a reader reports when the stream ends before the requested bytes have arrived.
std::error_code end_of_stream_error();

// The codec's errors. `detail` holds one of the kinds below, in the order of `Kind`, so
// `kind()` is its index.
class FrameError {
 public:
  enum class Kind : std::uint8_t {
    InvalidContinuity,
    Io,
    InvalidMagic,
    UnsupportedVersion,
    UnknownFlags,
    UnknownMandatoryFrameType,
    UnknownOptionalFrameType,
    TruncatedMessage,
    TrailingBytes,
    PayloadTooLarge,
    EmptyPayloadNotAllowed,
    InvalidObjectId,
    InvalidOffset,
    AllocationFailed,
  };

  struct InvalidContinuity { std::string_view reason; };  // a static text
  struct Io { FrameIoOperation operation; std::error_code source; };
  struct InvalidMagic { std::array<std::uint8_t, 4> received; };
  struct UnsupportedVersion { std::uint8_t received; };
  struct UnknownFlags { std::uint16_t bits; };
  struct UnknownMandatoryFrameType { std::uint8_t code; };
  struct UnknownOptionalFrameType { std::uint8_t code; };
  struct TruncatedMessage { std::uint64_t expected; std::uint64_t actual; };
  struct TrailingBytes { std::uint64_t expected; std::uint64_t actual; };
  struct PayloadTooLarge { std::uint8_t frame_type; std::uint64_t declared; std::uint64_t limit; };
  struct EmptyPayloadNotAllowed { std::uint8_t frame_type; };
  struct InvalidObjectId { std::uint8_t frame_type; std::uint64_t object_id; bool expected_zero; };
  struct InvalidOffset { std::uint8_t frame_type; std::uint64_t offset; };
  struct AllocationFailed { std::uint64_t requested; std::error_code source; };

  using Detail = std::variant<InvalidContinuity, Io, InvalidMagic, UnsupportedVersion, UnknownFlags,
                              UnknownMandatoryFrameType, UnknownOptionalFrameType, TruncatedMessage,
                              TrailingBytes, PayloadTooLarge, EmptyPayloadNotAllowed, InvalidObjectId,
                              InvalidOffset, AllocationFailed>;

  template <typename K>
    requires std::is_constructible_v<Detail, K>
  FrameError(K detail) : detail_(std::move(detail)) {}  // NOLINT: implicit on purpose

  Kind kind() const { return static_cast<Kind>(detail_.index()); }
  const Detail& detail() const { return detail_; }
  // The kind's fields, or nullptr when the error is of another kind.
  template <typename K>
  const K* as() const { return std::get_if<K>(&detail_); }

  // The exact message, e.g. "ZAV frame 0x10 payload length 4097 exceeds limit 4096".
  std::string message() const;
  // The I/O error of Io or the allocation error of AllocationFailed; nullopt for every other kind.
  std::optional<std::error_code> source() const;

 private:
  Detail detail_;
};

// The per-type rules, checked in this order: payload limit, empty payload, object_id, offset.
Result<void, FrameError> validate_frame(FrameType type, std::uint64_t object_id, std::uint64_t offset,
                                        std::uint64_t payload_length);

// A payload buffer holding a copy of `bytes`, or AllocationFailed when the memory is not available:
// the copy for code that must not throw.
Result<PayloadBuffer, FrameError> copy_payload(std::span<const std::uint8_t> bytes);

class Frame {
 public:
  // The only way to build a frame besides reading one: runs validate_frame and takes the payload;
  // on failure the payload is released. A type code that is not a known type
  // (UnknownMandatoryFrameType) and flags other than 0 or FLAG_OPTIONAL (UnknownFlags) are refused
  // too, so every Frame is one that a reader accepts. The client passes flags 0.
  static Result<Frame, FrameError> make(FrameType type, std::uint16_t flags, std::uint64_t object_id,
                                        std::uint64_t offset, PayloadBuffer payload);
  // As make(), with a copy of `payload` (copy_payload) made only once the fields pass the checks.
  static Result<Frame, FrameError> make_with_copy(FrameType type, std::uint16_t flags, std::uint64_t object_id,
                                                  std::uint64_t offset, std::span<const std::uint8_t> payload);

  FrameType type() const { return type_; }
  std::uint16_t flags() const { return flags_; }
  std::uint64_t object_id() const { return object_id_; }
  std::uint64_t offset() const { return offset_; }
  std::span<const std::uint8_t> payload() const { return payload_.bytes(); }
  // Moves the payload out; the frame is left with an empty payload and must not be written.
  PayloadBuffer take_payload() && { return std::move(payload_); }

  friend bool operator==(const Frame&, const Frame&) = default;

 private:
  friend class IncomingFrame;
  Frame(FrameType type, std::uint16_t flags, std::uint64_t object_id, std::uint64_t offset,
        PayloadBuffer payload)
      : type_(type), flags_(flags), object_id_(object_id), offset_(offset), payload_(std::move(payload)) {}

  FrameType type_;
  std::uint16_t flags_;
  std::uint64_t object_id_;
  std::uint64_t offset_;
  PayloadBuffer payload_;
};

// A decoded header. `type` is UNKNOWN_OPTIONAL_FRAME_TYPE for an unknown type with FLAG_OPTIONAL.
struct FrameHeader {
  FrameType type;
  std::uint16_t flags;
  std::uint64_t object_id;
  std::uint64_t offset;
  std::uint32_t payload_length;

  bool is_unknown_optional() const { return type == UNKNOWN_OPTIONAL_FRAME_TYPE; }
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

using FrameHeaderBytes = std::array<std::uint8_t, FRAME_HEADER_LEN>;

// The payload length a header announces, before any check: what a buffered reader looks at to see
// whether the whole frame has arrived.
inline std::uint32_t announced_payload_length(std::span<const std::uint8_t, FRAME_HEADER_LEN> header) {
  return load_be32(&header[24]);
}

// Checks magic, version, flags, the 64 KiB limit (for any type) and the type code, in that order.
// The per-type rules are not applied.
Result<FrameHeader, FrameError> decode_frame_header(std::span<const std::uint8_t, FRAME_HEADER_LEN> bytes);

FrameHeaderBytes encode_frame_header(const Frame& frame);

// The whole frame, header and payload, in one buffer.
std::vector<std::uint8_t> encode_frame(const Frame& frame);

// Decodes exactly one frame from a complete buffer: a short buffer is TruncatedMessage, extra bytes
// TrailingBytes, an unknown optional type UnknownOptionalFrameType (nothing to skip to).
Result<Frame, FrameError> decode_frame(std::span<const std::uint8_t> bytes);

// An unknown optional frame: the reader discards `length` payload bytes and reads the next header.
struct SkipPayload {
  std::uint32_t length;
};

// A frame whose header has been accepted and whose payload buffer has been reserved at its exact
// size, its bytes not yet set: the reader fills all of `payload_space()` and only then calls
// `finish()`; a reader that cannot fill it drops the IncomingFrame.
class IncomingFrame {
 public:
  std::span<std::uint8_t> payload_space() { return frame_.payload_.writable_bytes(); }
  Frame finish() && { return std::move(frame_); }

 private:
  friend Result<std::variant<SkipPayload, IncomingFrame>, FrameError> begin_frame_read(
      std::span<const std::uint8_t, FRAME_HEADER_LEN>);
  IncomingFrame(const FrameHeader& header, PayloadBuffer payload)
      : frame_(header.type, header.flags, header.object_id, header.offset, std::move(payload)) {}
  Frame frame_;
};

// The decoding shared by every frame reader: header checks, per-type rules, then the fallible
// reservation of the payload buffer. Nothing is allocated before the per-type limit is checked.
Result<std::variant<SkipPayload, IncomingFrame>, FrameError> begin_frame_read(
    std::span<const std::uint8_t, FRAME_HEADER_LEN> header);

// A synchronous byte source: fills the whole span or returns the error (end_of_stream_error() when
// the stream ends first).
template <typename R>
concept ByteSource = requires(R& reader, std::span<std::uint8_t> out) {
  { reader.read_exact(out) } -> std::same_as<std::error_code>;
};

// A synchronous byte sink: writes the whole span or returns the error.
template <typename W>
concept ByteSink = requires(W& writer, std::span<const std::uint8_t> bytes) {
  { writer.write_all(bytes) } -> std::same_as<std::error_code>;
};

// Reads one frame; unknown optional frames are skipped and never returned.
template <ByteSource R>
Result<Frame, FrameError> read_frame(R& reader) {
  FrameHeaderBytes header;
  for (;;) {
    if (auto ec = reader.read_exact(header)) return unexpected(FrameError::Io{FrameIoOperation::HeaderRead, ec});
    auto step = begin_frame_read(header);
    if (!step) return unexpected(std::move(step.error()));
    if (auto* incoming = std::get_if<IncomingFrame>(&*step)) {
      if (auto ec = reader.read_exact(incoming->payload_space())) {
        return unexpected(FrameError::Io{FrameIoOperation::PayloadRead, ec});
      }
      return std::move(*incoming).finish();
    }
    std::array<std::uint8_t, OPTIONAL_SKIP_CHUNK_LEN> scratch;
    for (std::uint32_t left = std::get<SkipPayload>(*step).length; left > 0;) {
      const auto piece = std::min<std::size_t>(left, scratch.size());
      if (auto ec = reader.read_exact(std::span(scratch.data(), piece))) {
        return unexpected(FrameError::Io{FrameIoOperation::OptionalPayloadSkip, ec});
      }
      left -= static_cast<std::uint32_t>(piece);
    }
  }
}

// Writes one frame (header, then the payload if any); does not flush.
template <ByteSink W>
Result<void, FrameError> write_frame(W& writer, const Frame& frame) {
  if (auto valid = validate_frame(frame.type(), frame.object_id(), frame.offset(), frame.payload().size()); !valid) {
    return valid;
  }
  const FrameHeaderBytes header = encode_frame_header(frame);
  if (auto ec = writer.write_all(header)) return unexpected(FrameError::Io{FrameIoOperation::HeaderWrite, ec});
  if (!frame.payload().empty()) {
    if (auto ec = writer.write_all(frame.payload())) {
      return unexpected(FrameError::Io{FrameIoOperation::PayloadWrite, ec});
    }
  }
  return {};
}

// An in-memory reader over a byte span, for tests, fuzzers and buffered input.
class BufferReader {
 public:
  explicit BufferReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::error_code read_exact(std::span<std::uint8_t> out);
  std::size_t remaining() const { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

// An in-memory writer that appends to a vector it borrows.
class BufferWriter {
 public:
  explicit BufferWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  std::error_code write_all(std::span<const std::uint8_t> bytes);

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace zav::protocol
