#include "protocol/frame.h"

#include "protocol/byte_reader.h"

#include <cstdio>
#include <cstring>

#include "common/byte_order.h"
#include "protocol/format.h"

namespace zav::protocol {

namespace {

constexpr std::array<std::uint8_t, 18> KNOWN_CODES = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x11, 0x12,
                                                      0x13, 0x14, 0x15, 0x16, 0x20, 0x21, 0x22, 0x30, 0x31};

class StreamErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zav.stream"; }
  std::string message(int) const override { return "unexpected end of stream"; }
};

}  // namespace

std::optional<FrameType> frame_type_from_code(std::uint8_t code) {
  if (std::find(KNOWN_CODES.begin(), KNOWN_CODES.end(), code) == KNOWN_CODES.end()) return std::nullopt;
  return FrameType{code};
}

std::string_view frame_type_label(FrameType type) {
  switch (type) {
    case FrameType::ClientHello: return "CLIENT_HELLO";
    case FrameType::ServerHello: return "SERVER_HELLO";
    case FrameType::Auth: return "AUTH";
    case FrameType::SessionCreated: return "SESSION_CREATED";
    case FrameType::Error: return "ERROR";
    case FrameType::Goaway: return "GOAWAY";
    case FrameType::StreamOpen: return "STREAM_OPEN";
    case FrameType::StreamOpened: return "STREAM_OPENED";
    case FrameType::StreamData: return "STREAM_DATA";
    case FrameType::StreamAck: return "STREAM_ACK";
    case FrameType::StreamFin: return "STREAM_FIN";
    case FrameType::StreamReset: return "STREAM_RESET";
    case FrameType::TcpContinuity: return "TCP_CONTINUITY";
    case FrameType::UdpOpen: return "UDP_OPEN";
    case FrameType::UdpDatagram: return "UDP_DATAGRAM";
    case FrameType::UdpClose: return "UDP_CLOSE";
    case FrameType::Ping: return "PING";
    case FrameType::Pong: return "PONG";
  }
  return "UNKNOWN";
}

std::string_view frame_type_name(FrameType type) {
  switch (type) {
    case FrameType::ClientHello: return "ClientHello";
    case FrameType::ServerHello: return "ServerHello";
    case FrameType::Auth: return "Auth";
    case FrameType::SessionCreated: return "SessionCreated";
    case FrameType::Error: return "Error";
    case FrameType::Goaway: return "Goaway";
    case FrameType::StreamOpen: return "StreamOpen";
    case FrameType::StreamOpened: return "StreamOpened";
    case FrameType::StreamData: return "StreamData";
    case FrameType::StreamAck: return "StreamAck";
    case FrameType::StreamFin: return "StreamFin";
    case FrameType::StreamReset: return "StreamReset";
    case FrameType::TcpContinuity: return "TcpContinuity";
    case FrameType::UdpOpen: return "UdpOpen";
    case FrameType::UdpDatagram: return "UdpDatagram";
    case FrameType::UdpClose: return "UdpClose";
    case FrameType::Ping: return "Ping";
    case FrameType::Pong: return "Pong";
  }
  return "Unknown";
}

std::uint32_t max_payload_len(FrameType type) {
  switch (type) {
    case FrameType::StreamData:
    case FrameType::TcpContinuity:
    case FrameType::UdpDatagram: return MAX_FRAME_PAYLOAD_LEN;
    default: return MAX_CONTROL_PAYLOAD_LEN;
  }
}

bool allows_empty_payload(FrameType type) {
  switch (type) {
    case FrameType::Goaway:
    case FrameType::StreamOpened:
    case FrameType::StreamAck:
    case FrameType::StreamFin:
    case FrameType::UdpDatagram:
    case FrameType::UdpClose:
    case FrameType::Ping:
    case FrameType::Pong: return true;
    default: return false;
  }
}

bool requires_nonzero_object_id(FrameType type) {
  const auto code = frame_type_code(type);
  return code >= 7 && code <= 47;
}

bool defines_offset(FrameType type) {
  switch (type) {
    case FrameType::StreamData:
    case FrameType::StreamAck:
    case FrameType::StreamFin:
    case FrameType::TcpContinuity:
    case FrameType::UdpOpen:
    case FrameType::UdpDatagram:
    case FrameType::UdpClose: return true;
    default: return false;
  }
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
