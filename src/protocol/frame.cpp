#include "protocol/frame.h"

#include "protocol/byte_reader.h"

#include <cstdio>
#include <cstring>

#include "common/byte_order.h"
#include "protocol/format.h"

namespace zav::protocol {

namespace {

// Every known frame type with its rules; everything below about a type is read from here.
struct FrameTypeInfo {
  FrameType type;
  std::string_view label;
  std::string_view name;
  std::uint32_t max_payload_len;
  bool allows_empty_payload;
  bool defines_offset;
};

constexpr std::uint32_t DATA = MAX_FRAME_PAYLOAD_LEN;
constexpr std::uint32_t CONTROL = MAX_CONTROL_PAYLOAD_LEN;

constexpr std::array<FrameTypeInfo, 18> FRAME_TYPES = {{
    // type                      label               name               payload   empty   offset
    {FrameType::ClientHello,     "CLIENT_HELLO",     "ClientHello",     CONTROL,  false,  false},
    {FrameType::ServerHello,     "SERVER_HELLO",     "ServerHello",     CONTROL,  false,  false},
    {FrameType::Auth,            "AUTH",             "Auth",            CONTROL,  false,  false},
    {FrameType::SessionCreated,  "SESSION_CREATED",  "SessionCreated",  CONTROL,  false,  false},
    {FrameType::Error,           "ERROR",            "Error",           CONTROL,  false,  false},
    {FrameType::Goaway,          "GOAWAY",           "Goaway",          CONTROL,  true,   false},
    {FrameType::StreamOpen,      "STREAM_OPEN",      "StreamOpen",      CONTROL,  false,  false},
    {FrameType::StreamOpened,    "STREAM_OPENED",    "StreamOpened",    CONTROL,  true,   false},
    {FrameType::StreamData,      "STREAM_DATA",      "StreamData",      DATA,     false,  true},
    {FrameType::StreamAck,       "STREAM_ACK",       "StreamAck",       CONTROL,  true,   true},
    {FrameType::StreamFin,       "STREAM_FIN",       "StreamFin",       CONTROL,  true,   true},
    {FrameType::StreamReset,     "STREAM_RESET",     "StreamReset",     CONTROL,  false,  false},
    {FrameType::TcpContinuity,   "TCP_CONTINUITY",   "TcpContinuity",   DATA,     false,  true},
    {FrameType::UdpOpen,         "UDP_OPEN",         "UdpOpen",         CONTROL,  false,  true},
    {FrameType::UdpDatagram,     "UDP_DATAGRAM",     "UdpDatagram",     DATA,     true,   true},
    {FrameType::UdpClose,        "UDP_CLOSE",        "UdpClose",        CONTROL,  true,   true},
    {FrameType::Ping,            "PING",             "Ping",            CONTROL,  true,   false},
    {FrameType::Pong,            "PONG",             "Pong",            CONTROL,  true,   false},
}};

// What an unknown code gets: the rules are defined for every code so that validation never has
// to trust its input.
constexpr FrameTypeInfo UNKNOWN_FRAME_TYPE = {UNKNOWN_OPTIONAL_FRAME_TYPE, "UNKNOWN", "Unknown", CONTROL, false, false};

// The table's row for each of the 256 codes, so that a per-frame look-up is one index.
constexpr auto ROW_BY_CODE = [] {
  std::array<const FrameTypeInfo*, 256> rows{};
  rows.fill(&UNKNOWN_FRAME_TYPE);
  for (const auto& row : FRAME_TYPES) rows[frame_type_code(row.type)] = &row;
  return rows;
}();

static_assert([] {
  for (std::size_t i = 0; i < FRAME_TYPES.size(); ++i) {
    if (frame_type_code(FRAME_TYPES[i].type) == 0) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (FRAME_TYPES[i].type == FRAME_TYPES[j].type) return false;
    }
  }
  return true;
}(), "each frame type has one row and no row uses code 0");

const FrameTypeInfo& info(FrameType type) { return *ROW_BY_CODE[frame_type_code(type)]; }

class StreamErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zav.stream"; }
  std::string message(int) const override { return "unexpected end of stream"; }
};

}  // namespace

std::optional<FrameType> frame_type_from_code(std::uint8_t code) {
  if (ROW_BY_CODE[code] == &UNKNOWN_FRAME_TYPE) return std::nullopt;
  return FrameType{code};
}

std::string_view frame_type_label(FrameType type) { return info(type).label; }
std::string_view frame_type_name(FrameType type) { return info(type).name; }
std::uint32_t max_payload_len(FrameType type) { return info(type).max_payload_len; }
bool allows_empty_payload(FrameType type) { return info(type).allows_empty_payload; }
bool defines_offset(FrameType type) { return info(type).defines_offset; }

bool requires_nonzero_object_id(FrameType type) {
  const auto code = frame_type_code(type);
  return code >= 7 && code <= 47;
}

std::string_view frame_io_operation_name(FrameIoOperation operation) {
  switch (operation) {
    case FrameIoOperation::HeaderRead: return "HeaderRead";
    case FrameIoOperation::PayloadRead: return "PayloadRead";
    case FrameIoOperation::OptionalPayloadSkip: return "OptionalPayloadSkip";
    case FrameIoOperation::HeaderWrite: return "HeaderWrite";
    case FrameIoOperation::PayloadWrite: return "PayloadWrite";
  }
  return "Unknown";
}

std::error_code end_of_stream_error() {
  static const StreamErrorCategory category;
  return {1, category};
}

std::string FrameError::message() const {
  struct Printer {
    std::string operator()(const InvalidContinuity& e) const {
      return "invalid TCP continuity: " + std::string(e.reason);
    }
    std::string operator()(const Io& e) const {
      return "frame I/O failed during " + std::string(frame_io_operation_name(e.operation)) + ": " +
             e.source.message();
    }
    std::string operator()(const InvalidMagic& e) const {
      std::string out = "invalid ZAV frame magic: [";
      for (std::size_t i = 0; i < e.received.size(); ++i) {
        if (i > 0) out += ", ";
        out += hex2(e.received[i]);
      }
      return out + "]";
    }
    std::string operator()(const UnsupportedVersion& e) const {
      return "unsupported ZAV wire version: " + std::to_string(e.received);
    }
    std::string operator()(const UnknownFlags& e) const { return "unknown ZAV frame flags: 0x" + hex4(e.bits); }
    std::string operator()(const UnknownMandatoryFrameType& e) const {
      return "unknown mandatory ZAV frame type: 0x" + hex2(e.code);
    }
    std::string operator()(const UnknownOptionalFrameType& e) const {
      return "unknown optional ZAV frame type 0x" + hex2(e.code) + " cannot be decoded as one exact frame";
    }
    std::string operator()(const TruncatedMessage& e) const {
      return "truncated ZAV message: expected " + std::to_string(e.expected) + " bytes, got " +
             std::to_string(e.actual);
    }
    std::string operator()(const TrailingBytes& e) const {
      return "ZAV message contains trailing bytes: expected " + std::to_string(e.expected) + " bytes, got " +
             std::to_string(e.actual);
    }
    std::string operator()(const PayloadTooLarge& e) const {
      return "ZAV frame 0x" + hex2(e.frame_type) + " payload length " + std::to_string(e.declared) +
             " exceeds limit " + std::to_string(e.limit);
    }
    std::string operator()(const EmptyPayloadNotAllowed& e) const {
      return "ZAV frame 0x" + hex2(e.frame_type) + " does not allow an empty payload";
    }
    std::string operator()(const InvalidObjectId& e) const {
      return "ZAV frame 0x" + hex2(e.frame_type) + " requires a " + (e.expected_zero ? "zero" : "non-zero") +
             " object_id, got " + std::to_string(e.object_id);
    }
    std::string operator()(const InvalidOffset& e) const {
      return "ZAV frame 0x" + hex2(e.frame_type) + " does not define offset, got " + std::to_string(e.offset);
    }
    std::string operator()(const AllocationFailed& e) const {
      return "could not reserve bounded ZAV payload buffer of " + std::to_string(e.requested) + " bytes";
    }
  };
  return std::visit(Printer{}, detail_);
}

std::optional<std::error_code> FrameError::source() const {
  if (const auto* io = as<Io>()) return io->source;
  if (const auto* allocation = as<AllocationFailed>()) return allocation->source;
  return std::nullopt;
}

Result<void, FrameError> validate_frame(FrameType type, std::uint64_t object_id, std::uint64_t offset,
                                        std::uint64_t payload_length) {
  const auto code = frame_type_code(type);
  const auto limit = max_payload_len(type);
  if (payload_length > limit) return unexpected(FrameError::PayloadTooLarge{code, payload_length, limit});
  if (payload_length == 0 && !allows_empty_payload(type)) return unexpected(FrameError::EmptyPayloadNotAllowed{code});
  const bool needs_nonzero = requires_nonzero_object_id(type);
  if ((object_id == 0) == needs_nonzero) return unexpected(FrameError::InvalidObjectId{code, object_id, !needs_nonzero});
  if (offset != 0 && !defines_offset(type)) return unexpected(FrameError::InvalidOffset{code, offset});
  return {};
}

namespace {

FrameError payload_allocation_failed(std::uint64_t requested) {
  return FrameError::AllocationFailed{requested, std::make_error_code(std::errc::not_enough_memory)};
}

// What Frame::make refuses, before it takes or copies a payload.
Result<void, FrameError> check_frame_fields(FrameType type, std::uint16_t flags, std::uint64_t object_id,
                                            std::uint64_t offset, std::uint64_t payload_length) {
  if (!frame_type_from_code(frame_type_code(type))) {
    return unexpected(FrameError::UnknownMandatoryFrameType{frame_type_code(type)});
  }
  if (flags > FLAG_OPTIONAL) return unexpected(FrameError::UnknownFlags{flags});
  return validate_frame(type, object_id, offset, payload_length);
}

}  // namespace

Result<PayloadBuffer, FrameError> copy_payload(std::span<const std::uint8_t> bytes) {
  auto copy = PayloadBuffer::allocate_for_overwrite(bytes.size());
  if (!copy) return unexpected(payload_allocation_failed(bytes.size()));
  if (!bytes.empty()) std::memcpy(copy->data(), bytes.data(), bytes.size());
  return std::move(*copy);
}

Result<Frame, FrameError> Frame::make(FrameType type, std::uint16_t flags, std::uint64_t object_id,
                                      std::uint64_t offset, PayloadBuffer payload) {
  if (auto valid = check_frame_fields(type, flags, object_id, offset, payload.size()); !valid) {
    return unexpected(std::move(valid.error()));
  }
  return Frame(type, flags, object_id, offset, std::move(payload));
}

Result<Frame, FrameError> Frame::make_with_copy(FrameType type, std::uint16_t flags, std::uint64_t object_id,
                                                std::uint64_t offset, std::span<const std::uint8_t> payload) {
  if (auto valid = check_frame_fields(type, flags, object_id, offset, payload.size()); !valid) {
    return unexpected(std::move(valid.error()));
  }
  auto copy = copy_payload(payload);
  if (!copy) return unexpected(std::move(copy.error()));
  return Frame(type, flags, object_id, offset, std::move(*copy));
}

Result<FrameHeader, FrameError> decode_frame_header(std::span<const std::uint8_t, FRAME_HEADER_LEN> bytes) {
  ByteReader reader(bytes);  // a whole header: none of its reads can fail
  const auto magic = *reader.array<FRAME_MAGIC.size()>();
  if (magic != FRAME_MAGIC) return unexpected(FrameError::InvalidMagic{magic});
  const std::uint8_t version = *reader.u8();
  if (version != WIRE_VERSION) return unexpected(FrameError::UnsupportedVersion{version});
  const std::uint8_t code = *reader.u8();
  const std::uint16_t flags = *reader.u16();
  if (flags > FLAG_OPTIONAL) return unexpected(FrameError::UnknownFlags{flags});
  const std::uint64_t object_id = *reader.u64();
  const std::uint64_t offset = *reader.u64();
  const std::uint32_t payload_length = *reader.u32();
  if (payload_length > MAX_FRAME_PAYLOAD_LEN) {
    return unexpected(FrameError::PayloadTooLarge{code, payload_length, MAX_FRAME_PAYLOAD_LEN});
  }
  FrameType type = UNKNOWN_OPTIONAL_FRAME_TYPE;
  if (auto known = frame_type_from_code(code)) {
    type = *known;
  } else if (flags == 0) {
    return unexpected(FrameError::UnknownMandatoryFrameType{code});
  }
  return FrameHeader{type, flags, object_id, offset, payload_length};
}

FrameHeaderBytes encode_frame_header(const Frame& frame) {
  FrameHeaderBytes out;
  std::copy(FRAME_MAGIC.begin(), FRAME_MAGIC.end(), out.begin());
  out[4] = WIRE_VERSION;
  out[5] = frame_type_code(frame.type());
  store_be16(&out[6], frame.flags());
  store_be64(&out[8], frame.object_id());
  store_be64(&out[16], frame.offset());
  store_be32(&out[24], static_cast<std::uint32_t>(frame.payload().size()));
  return out;
}

std::vector<std::uint8_t> encode_frame(const Frame& frame) {
  std::vector<std::uint8_t> out(FRAME_HEADER_LEN + frame.payload().size());
  const FrameHeaderBytes header = encode_frame_header(frame);
  std::memcpy(out.data(), header.data(), header.size());
  if (!frame.payload().empty()) std::memcpy(out.data() + FRAME_HEADER_LEN, frame.payload().data(), frame.payload().size());
  return out;
}

Result<std::variant<SkipPayload, IncomingFrame>, FrameError> begin_frame_read(
    std::span<const std::uint8_t, FRAME_HEADER_LEN> header_bytes) {
  auto header = decode_frame_header(header_bytes);
  if (!header) return unexpected(std::move(header.error()));
  if (header->is_unknown_optional()) return SkipPayload{header->payload_length};
  if (auto valid = validate_frame(header->type, header->object_id, header->offset, header->payload_length); !valid) {
    return unexpected(valid.error());
  }
  auto payload = PayloadBuffer::allocate_for_overwrite(header->payload_length);
  if (!payload) return unexpected(payload_allocation_failed(header->payload_length));
  return IncomingFrame(*header, std::move(*payload));
}

Result<Frame, FrameError> decode_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < FRAME_HEADER_LEN) return unexpected(FrameError::TruncatedMessage{FRAME_HEADER_LEN, bytes.size()});
  auto step = begin_frame_read(bytes.first<FRAME_HEADER_LEN>());
  if (!step) return unexpected(std::move(step.error()));
  auto* incoming = std::get_if<IncomingFrame>(&*step);
  if (incoming == nullptr) return unexpected(FrameError::UnknownOptionalFrameType{bytes[5]});
  const auto payload = incoming->payload_space();
  const std::uint64_t expected = FRAME_HEADER_LEN + payload.size();
  if (bytes.size() < expected) return unexpected(FrameError::TruncatedMessage{expected, bytes.size()});
  if (bytes.size() > expected) return unexpected(FrameError::TrailingBytes{expected, bytes.size()});
  if (!payload.empty()) std::memcpy(payload.data(), bytes.data() + FRAME_HEADER_LEN, payload.size());
  return std::move(*incoming).finish();
}

std::error_code BufferReader::read_exact(std::span<std::uint8_t> out) {
  if (out.size() > bytes_.size()) {
    bytes_ = {};
    return end_of_stream_error();
  }
  if (!out.empty()) std::memcpy(out.data(), bytes_.data(), out.size());
  bytes_ = bytes_.subspan(out.size());
  return {};
}

std::error_code BufferWriter::write_all(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return {};
}

}  // namespace zav::protocol
