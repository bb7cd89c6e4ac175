#include "protocol/frame.h"

#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "test_bytes.h"

namespace zav::protocol {
namespace {

using test::Bytes;

struct RawHeader {
  std::uint8_t code = 0x30;
  std::uint16_t flags = 0;
  std::uint64_t object_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t payload_length = 0;
  std::uint8_t version = 1;
  std::array<std::uint8_t, 4> magic = FRAME_MAGIC;

  FrameHeaderBytes encode() const {
    FrameHeaderBytes out{};
    std::copy(magic.begin(), magic.end(), out.begin());
    out[4] = version;
    out[5] = code;
    store_be16(&out[6], flags);
    store_be64(&out[8], object_id);
    store_be64(&out[16], offset);
    store_be32(&out[24], payload_length);
    return out;
  }
  // The header followed by a payload of `payload_length` bytes of `fill`.
  Bytes with_payload(std::uint8_t fill = 0xab) const {
    const auto header = encode();
    Bytes out(header.begin(), header.end());
    out.resize(out.size() + payload_length, fill);
    return out;
  }
};

Frame make_frame(FrameType type, std::uint64_t object_id, std::uint64_t offset, Bytes payload) {
  auto frame = Frame::make(type, 0, object_id, offset, PayloadBuffer(payload));
  EXPECT_TRUE(frame.has_value()) << frame.error().message();
  return std::move(*frame);
}

TEST(FrameHeader, EncodesEveryFieldBigEndianAtItsOffset) {
  const Frame frame = make_frame(FrameType::StreamData, 0x0102030405060708, 0x1112131415161718, Bytes{0xaa, 0xbb});
  const FrameHeaderBytes header = encode_frame_header(frame);
  const Bytes expected = {'Z', 'A', 'V', '1', 0x01, 0x12, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                          0x07, 0x08, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x00, 0x00, 0x00, 0x02};
  EXPECT_EQ(Bytes(header.begin(), header.end()), expected);
  EXPECT_EQ(encode_frame(frame), test::concat({expected, {0xaa, 0xbb}}));

  auto decoded = decode_frame_header(header);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (FrameHeader{FrameType::StreamData, 0, 0x0102030405060708, 0x1112131415161718, 2}));
}

// The per-type table: limit, whether empty is allowed, whether object_id must be non-zero, whether
// offset is defined.
struct TypeRules {
  FrameType type;
  std::string_view label;
  std::uint32_t limit;
  bool empty_allowed;
  bool nonzero_id;
  bool offset_defined;
};

constexpr TypeRules TYPE_TABLE[] = {
    {FrameType::ClientHello, "CLIENT_HELLO", 4096, false, false, false},
    {FrameType::ServerHello, "SERVER_HELLO", 4096, false, false, false},
    {FrameType::Auth, "AUTH", 4096, false, false, false},
    {FrameType::SessionCreated, "SESSION_CREATED", 4096, false, false, false},
    {FrameType::Error, "ERROR", 4096, false, false, false},
    {FrameType::Goaway, "GOAWAY", 4096, true, false, false},
    {FrameType::StreamOpen, "STREAM_OPEN", 4096, false, true, false},
    {FrameType::StreamOpened, "STREAM_OPENED", 4096, true, true, false},
    {FrameType::StreamData, "STREAM_DATA", 65536, false, true, true},
    {FrameType::StreamAck, "STREAM_ACK", 4096, true, true, true},
    {FrameType::StreamFin, "STREAM_FIN", 4096, true, true, true},
    {FrameType::StreamReset, "STREAM_RESET", 4096, false, true, false},
    {FrameType::TcpContinuity, "TCP_CONTINUITY", 65536, false, true, true},
    {FrameType::UdpOpen, "UDP_OPEN", 4096, false, true, true},
    {FrameType::UdpDatagram, "UDP_DATAGRAM", 65536, true, true, true},
    {FrameType::UdpClose, "UDP_CLOSE", 4096, true, true, true},
    {FrameType::Ping, "PING", 4096, true, false, false},
    {FrameType::Pong, "PONG", 4096, true, false, false},
};

TEST(FrameType, EveryKnownCodeFollowsItsRow) {
  for (const auto& row : TYPE_TABLE) {
    SCOPED_TRACE(row.label);
    const std::uint8_t code = frame_type_code(row.type);
    EXPECT_EQ(frame_type_from_code(code), row.type);
    EXPECT_EQ(frame_type_label(row.type), row.label);
    const std::uint64_t id = row.nonzero_id ? 1 : 0;

    EXPECT_TRUE(validate_frame(row.type, id, 0, row.limit).has_value());
    auto too_large = validate_frame(row.type, id, 0, row.limit + 1);
    ASSERT_FALSE(too_large.has_value());
    ASSERT_NE(too_large.error().as<FrameError::PayloadTooLarge>(), nullptr);
    EXPECT_EQ(too_large.error().as<FrameError::PayloadTooLarge>()->limit, row.limit);

    EXPECT_EQ(validate_frame(row.type, id, 0, 0).has_value(), row.empty_allowed);
    auto wrong_id = validate_frame(row.type, row.nonzero_id ? 0 : 5, 0, 1);
    ASSERT_FALSE(wrong_id.has_value());
    ASSERT_NE(wrong_id.error().as<FrameError::InvalidObjectId>(), nullptr);
    EXPECT_EQ(wrong_id.error().as<FrameError::InvalidObjectId>()->expected_zero, !row.nonzero_id);
    EXPECT_EQ(validate_frame(row.type, id, 7, 1).has_value(), row.offset_defined);
  }
  int known = 0;
  for (int code = 0; code < 256; ++code) known += frame_type_from_code(static_cast<std::uint8_t>(code)).has_value();
  EXPECT_EQ(known, 18);
}

struct MessageCase {
  const char* name;
  Result<void, FrameError> outcome;
  const char* message;
};

TEST(FrameError, MessagesAreExact) {
  const MessageCase cases[] = {
      {"oversized STREAM_OPEN", validate_frame(FrameType::StreamOpen, 1, 0, 4097),
       "ZAV frame 0x10 payload length 4097 exceeds limit 4096"},
      {"empty CLIENT_HELLO", validate_frame(FrameType::ClientHello, 0, 0, 0),
       "ZAV frame 0x01 does not allow an empty payload"},
      {"PING with object_id", validate_frame(FrameType::Ping, 5, 0, 0), "ZAV frame 0x30 requires a zero object_id, got 5"},
      {"STREAM_DATA without object_id", validate_frame(FrameType::StreamData, 0, 0, 1),
       "ZAV frame 0x12 requires a non-zero object_id, got 0"},
      {"STREAM_OPEN with offset", validate_frame(FrameType::StreamOpen, 1, 7, 1),
       "ZAV frame 0x10 does not define offset, got 7"},
      {"first rule in check order", validate_frame(FrameType::StreamOpen, 0, 0, 5000),
       "ZAV frame 0x10 payload length 5000 exceeds limit 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.outcome.has_value());
    EXPECT_EQ(c.outcome.error().message(), c.message);
    EXPECT_FALSE(c.outcome.error().source().has_value());
  }

  const std::pair<FrameError, const char*> direct[] = {
      {FrameError::InvalidContinuity{"epoch or FIN bit"}, "invalid TCP continuity: epoch or FIN bit"},
      {FrameError::UnknownOptionalFrameType{0x07}, "unknown optional ZAV frame type 0x07 cannot be decoded as one exact frame"},
      {FrameError::TruncatedMessage{28, 10}, "truncated ZAV message: expected 28 bytes, got 10"},
      {FrameError::TrailingBytes{30, 31}, "ZAV message contains trailing bytes: expected 30 bytes, got 31"},
      {FrameError::AllocationFailed{65536, std::make_error_code(std::errc::not_enough_memory)},
       "could not reserve bounded ZAV payload buffer of 65536 bytes"},
      {FrameError::Io{FrameIoOperation::OptionalPayloadSkip, end_of_stream_error()},
       "frame I/O failed during OptionalPayloadSkip: unexpected end of stream"},
  };
  for (const auto& [error, message] : direct) EXPECT_EQ(error.message(), message);
}

struct HeaderCase {
  const char* name;
  RawHeader header;
  const char* message;  // nullptr: accepted
};

TEST(DecodeFrameHeader, ChecksInOrderWithExactMessages) {
  const HeaderCase cases[] = {
      {"zero magic", {.magic = {0, 0, 0, 0}}, "invalid ZAV frame magic: [00, 00, 00, 00]"},
      {"other magic", {.version = 9, .magic = {'Z', 'A', 'V', 0xfe}}, "invalid ZAV frame magic: [5a, 41, 56, fe]"},
      {"version 2", {.flags = 2, .version = 2}, "unsupported ZAV wire version: 2"},
      {"flags 0x0002", {.flags = 0x0002}, "unknown ZAV frame flags: 0x0002"},
      {"flags 0x8001", {.flags = 0x8001}, "unknown ZAV frame flags: 0x8001"},
      {"65537 on a known type", {.code = 0x12, .payload_length = 65537}, "ZAV frame 0x12 payload length 65537 exceeds limit 65536"},
      {"65537 on an unknown type", {.code = 0x07, .flags = 0, .payload_length = 65537},
       "ZAV frame 0x07 payload length 65537 exceeds limit 65536"},
      {"unknown mandatory", {.code = 0x07}, "unknown mandatory ZAV frame type: 0x07"},
      {"unknown code 0", {.code = 0x00}, "unknown mandatory ZAV frame type: 0x00"},
      {"optional flag on a known type", {.code = 0x30, .flags = 1}, nullptr},
      {"per-type rules not applied", {.code = 0x30, .object_id = 5, .offset = 9, .payload_length = 65536}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_frame_header(c.header.encode());
    if (c.message == nullptr) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().message(), c.message);
    }
  }
  auto optional = decode_frame_header(RawHeader{.code = 0x07, .flags = 1, .payload_length = 100}.encode());
  ASSERT_TRUE(optional.has_value());
  EXPECT_TRUE(optional->is_unknown_optional());
  EXPECT_EQ(optional->payload_length, 100u);
}

TEST(FrameMake, RejectsWhatNoReaderWouldAccept) {
  EXPECT_EQ(Frame::make(FrameType{0x07}, 0, 0, 0, {1}).error().kind(), FrameError::Kind::UnknownMandatoryFrameType);
  EXPECT_EQ(Frame::make(FrameType::Ping, 2, 0, 0, {}).error().kind(), FrameError::Kind::UnknownFlags);
  EXPECT_EQ(Frame::make(FrameType::StreamData, 0, 1, 0, PayloadBuffer(Bytes(65537))).error().kind(), FrameError::Kind::PayloadTooLarge);
  EXPECT_TRUE(Frame::make(FrameType::StreamData, 0, 1, 0, PayloadBuffer(Bytes(65536))).has_value());
}

TEST(CopyPayload, CopiesIntoABufferOfItsOwn) {
  const Bytes bytes = {1, 2, 3};
  auto copy = copy_payload(bytes);
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  EXPECT_EQ(copy->to_vector(), bytes);
  EXPECT_NE(copy->data(), bytes.data());

  auto empty = copy_payload({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(FrameMake, WithCopyRefusesWhatMakeRefusesAndCopiesTheRest) {
  const Bytes one = {1};
  const Bytes too_large(65537);
  EXPECT_EQ(Frame::make_with_copy(FrameType{0x07}, 0, 0, 0, one).error().kind(), FrameError::Kind::UnknownMandatoryFrameType);
  EXPECT_EQ(Frame::make_with_copy(FrameType::Ping, 2, 0, 0, {}).error().kind(), FrameError::Kind::UnknownFlags);
  EXPECT_EQ(Frame::make_with_copy(FrameType::StreamData, 0, 1, 0, too_large).error().kind(), FrameError::Kind::PayloadTooLarge);
  EXPECT_EQ(Frame::make_with_copy(FrameType::StreamData, 0, 0, 0, one).error().kind(), FrameError::Kind::InvalidObjectId);

  const Bytes payload = {9, 8, 7};
  auto frame = Frame::make_with_copy(FrameType::StreamData, 0, 5, 100, payload);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  EXPECT_EQ(*frame, make_frame(FrameType::StreamData, 5, 100, payload));
  EXPECT_NE(frame->payload().data(), payload.data());
}

Result<Frame, FrameError> read_one(const Bytes& stream) {
  BufferReader reader(stream);
  return read_frame(reader);
}

TEST(ReadWriteFrame, RoundTripsEveryTypeByteForByte) {
  for (const auto& row : TYPE_TABLE) {
    SCOPED_TRACE(row.label);
    Bytes payload(row.empty_allowed ? 0 : row.limit);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    const Frame frame = make_frame(row.type, row.nonzero_id ? 0xfffffffffffffffd : 0,
                                   row.offset_defined ? 0x8000000000000001 : 0, payload);
    Bytes stream;
    BufferWriter writer(stream);
    ASSERT_TRUE(write_frame(writer, frame).has_value());
    EXPECT_EQ(stream, encode_frame(frame));
    EXPECT_EQ(stream.size(), FRAME_HEADER_LEN + payload.size());

    BufferReader reader(stream);
    auto read = read_frame(reader);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, frame);
    EXPECT_EQ(reader.remaining(), 0u);
    auto decoded = decode_frame(stream);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, frame);
  }
}

TEST(ReadFrame, KnownTypeKeepsTheOptionalFlag) {
  auto frame = read_one(RawHeader{.code = 0x30, .flags = FLAG_OPTIONAL}.with_payload());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->flags(), FLAG_OPTIONAL);
}

TEST(ReadFrame, SkipsUnknownOptionalFramesAndReturnsTheNextFrame) {
  const Frame next = make_frame(FrameType::Pong, 0, 0, Bytes{1, 2, 3});
  const Bytes stream = test::concat({RawHeader{.code = 0x07, .flags = 1, .payload_length = 100}.with_payload(),
                                     RawHeader{.code = 0x7f, .flags = 1, .payload_length = 2500}.with_payload(),
                                     RawHeader{.code = 0x40, .flags = 1, .payload_length = 0}.with_payload(),
                                     encode_frame(next)});
  auto frame = read_one(stream);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  EXPECT_EQ(*frame, next);
}

TEST(ReadFrame, RejectsPerTypeRulesBeforeReadingThePayload) {
  // The header announces 5000 bytes for STREAM_OPEN; no payload follows, and none is needed.
  const auto header = RawHeader{.code = 0x10, .object_id = 1, .payload_length = 5000}.encode();
  auto frame = read_one(Bytes(header.begin(), header.end()));
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message(), "ZAV frame 0x10 payload length 5000 exceeds limit 4096");
}

// Every proper prefix of a stream fails with the I/O operation of the part it ends in.
TEST(ReadFrame, TruncationSweepReportsTheOperation) {
  const Bytes skipped = RawHeader{.code = 0x07, .flags = 1, .payload_length = 1500}.with_payload();
  const Bytes data = encode_frame(make_frame(FrameType::StreamData, 3, 0, Bytes(40, 0x5a)));
  const Bytes stream = test::concat({skipped, data});
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto frame = read_one(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)));
    ASSERT_FALSE(frame.has_value());
    const auto* io = frame.error().as<FrameError::Io>();
    ASSERT_NE(io, nullptr) << frame.error().message();
    EXPECT_EQ(io->source, end_of_stream_error());
    EXPECT_EQ(frame.error().source(), end_of_stream_error());
    FrameIoOperation expected = FrameIoOperation::PayloadRead;
    if (cut < FRAME_HEADER_LEN) {
      expected = FrameIoOperation::HeaderRead;
    } else if (cut < skipped.size()) {
      expected = FrameIoOperation::OptionalPayloadSkip;
    } else if (cut < skipped.size() + FRAME_HEADER_LEN) {
      expected = FrameIoOperation::HeaderRead;
    }
    EXPECT_EQ(io->operation, expected);
  }
  EXPECT_EQ(read_one(Bytes(stream.begin(), stream.begin() + 10)).error().message(),
            "frame I/O failed during HeaderRead: unexpected end of stream");
}

struct FailingWriter {
  std::size_t calls_before_failure;
  std::error_code write_all(std::span<const std::uint8_t>) {
    if (calls_before_failure == 0) return std::make_error_code(std::errc::broken_pipe);
    --calls_before_failure;
    return {};
  }
};

TEST(WriteFrame, ReportsTheFailedPartAndWritesNothingForAnEmptyPayload) {
  const Frame frame = make_frame(FrameType::Ping, 0, 0, Bytes(16, 1));
  FailingWriter header_fails{0};
  EXPECT_EQ(write_frame(header_fails, frame).error().as<FrameError::Io>()->operation, FrameIoOperation::HeaderWrite);
  FailingWriter payload_fails{1};
  EXPECT_EQ(write_frame(payload_fails, frame).error().as<FrameError::Io>()->operation, FrameIoOperation::PayloadWrite);
  FailingWriter only_header{1};
  EXPECT_TRUE(write_frame(only_header, make_frame(FrameType::Ping, 0, 0, {})).has_value());
}

TEST(DecodeFrame, ReportsTruncationTrailingBytesAndOptionalTypes) {
  const Bytes whole = encode_frame(make_frame(FrameType::Ping, 0, 0, Bytes(4, 9)));
  EXPECT_EQ(decode_frame(Bytes(whole.begin(), whole.begin() + 10)).error().message(),
            "truncated ZAV message: expected 28 bytes, got 10");
  EXPECT_EQ(decode_frame(Bytes(whole.begin(), whole.end() - 1)).error().message(),
            "truncated ZAV message: expected 32 bytes, got 31");
  EXPECT_EQ(decode_frame(test::concat({whole, {0}})).error().message(),
            "ZAV message contains trailing bytes: expected 32 bytes, got 33");
  EXPECT_EQ(decode_frame(RawHeader{.code = 0x07, .flags = 1, .payload_length = 3}.with_payload()).error().message(),
            "unknown optional ZAV frame type 0x07 cannot be decoded as one exact frame");
}

// Copies are deep, moves leave the source empty, and shrinking keeps the leading bytes.
TEST(PayloadBuffer, OwnsItsBytes) {
  const Bytes bytes = {1, 2, 3, 4};
  PayloadBuffer original(bytes);
  const PayloadBuffer copy = original;
  original.writable_bytes()[0] = 9;
  EXPECT_EQ(copy.to_vector(), bytes);

  PayloadBuffer moved = std::move(original);
  EXPECT_TRUE(original.empty());  // NOLINT: the moved-from state is specified
  EXPECT_EQ(moved.to_vector(), (Bytes{9, 2, 3, 4}));

  moved.shrink_to(2);
  EXPECT_EQ(moved, (PayloadBuffer{9, 2}));
  moved.shrink_to(5);
  EXPECT_EQ(moved.size(), 2u);

  auto fresh = PayloadBuffer::allocate_for_overwrite(3);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->size(), 3u);
  EXPECT_TRUE(PayloadBuffer::allocate_for_overwrite(0)->empty());
}

}  // namespace
}  // namespace zav::protocol
