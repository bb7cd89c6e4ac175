// FrameInput over a scripted byte stream: frames that arrive together are taken without another
// read, payloads span reads, unknown optional frames are skipped, and the stream's end is told
// apart from a failed read.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cstring>
#include <vector>

#include "session/frame_input.h"

namespace zav::session {
namespace {

using protocol::Frame;
using protocol::FrameType;
using Bytes = std::vector<std::uint8_t>;

// Hands out the scripted pieces in order, at most `out.size()` bytes a read; then a read of no
// bytes or end of stream.
class ScriptedReader final : public ByteStreamReader {
 public:
  // An empty piece is legal here: it comes out as one read of zero bytes without an error, and the
  // script then moves on to the next piece.
  ScriptedReader(std::vector<Bytes> pieces, bool end_with_eof) : pieces_(std::move(pieces)), eof_(end_with_eof) {}

  // Has no suspension point of its own. A piece larger than the caller's buffer is served over
  // several calls: at_ marks how much has gone out, and next_ advances once at_ reaches the
  // piece's end. A 300-byte piece read through a 200-byte buffer gives 200 bytes, then 100.
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> out) override {
    ++reads;
    if (next_ == pieces_.size()) co_return eof_ ? IoResult{asio::error::eof, 0} : IoResult{};
    const Bytes& piece = pieces_[next_];
    const std::size_t n = std::min(out.size(), piece.size() - at_);
    std::memcpy(out.data(), piece.data() + at_, n);
    at_ += n;
    if (at_ == piece.size()) {
      ++next_;
      at_ = 0;
    }
    co_return IoResult{{}, n};
  }

  // Counts calls, those that report the end included, so a test can show that a frame came out of
  // bytes already held.
  int reads = 0;

 private:
  std::vector<Bytes> pieces_;
  bool eof_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
};

Frame make_frame(FrameType type, std::uint64_t id, std::uint64_t offset, Bytes payload = {}) {
  return protocol::Frame::make(type, 0, id, offset, protocol::PayloadBuffer(payload)).value();
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A frame of a type this client does not know, marked optional.
Bytes unknown_optional(std::size_t payload_len) {
  // Encoding a valid Ping first gives a header whose length agrees with the payload. The type in
  // byte 5 and the flag in byte 7 are then patched in the encoded bytes, since the length must
  // stay right for the reader to know how much to skip.
  auto bytes = protocol::encode_frame(make_frame(FrameType::Ping, 0, 0, Bytes(payload_len, 9)));
  bytes[5] = 0x7f;
  bytes[7] |= protocol::FLAG_OPTIONAL;
  return bytes;
}

// Drives one next() to its end on a private io_context. Successive calls may use different
// contexts because the bytes read ahead stay in `input`. If the coroutine ended by an exception,
// detached would drop it and got.value() would throw instead.
Result<std::optional<Frame>, ClientError> next_now(FrameInput& input) {
  asio::io_context io;
  std::optional<Result<std::optional<Frame>, ClientError>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got.emplace(co_await input.next()); }, asio::detached);
  io.run();
  return std::move(got.value());
}

TEST(FrameInputTest, FramesThatArriveTogetherAreTakenWithoutAnotherRead) {
  const auto ack = make_frame(FrameType::StreamAck, 1, 100);
  const auto data = make_frame(FrameType::StreamData, 1, 0, Bytes(300, 7));
  const auto fin = make_frame(FrameType::StreamFin, 1, 300);
  const auto fin_bytes = protocol::encode_frame(fin);
  // The FIN carries no payload, so this cut falls inside its header: ten bytes arrive behind the
  // data frame and the rest needs a second read.
  const Bytes head(fin_bytes.begin(), fin_bytes.begin() + 10), tail(fin_bytes.begin() + 10, fin_bytes.end());
  ScriptedReader reader({join({protocol::encode_frame(ack), protocol::encode_frame(data), head}), tail}, true);
  FrameInput input(reader);

  EXPECT_FALSE(input.take_buffered().has_value());
  EXPECT_EQ(next_now(input).value(), ack);
  auto buffered = input.take_buffered();
  ASSERT_TRUE(buffered.has_value());
  EXPECT_EQ(buffered->value(), data);
  EXPECT_FALSE(input.take_buffered().has_value());  // the FIN is not all here
  EXPECT_EQ(reader.reads, 1);
  EXPECT_EQ(next_now(input).value(), fin);
  EXPECT_EQ(reader.reads, 2);

  // The stream ends exactly between two frames, and that is still an error: end of stream while
  // reading the next header. Comparing full messages pins down both the operation and its cause.
  auto end = next_now(input);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind(), ClientErrorKind::Protocol);
  EXPECT_EQ(end.error().full_message(),
            ClientError::protocol(protocol::FrameError::Io{protocol::FrameIoOperation::HeaderRead,
                                                           protocol::end_of_stream_error()})
                .full_message());
}

TEST(FrameInputTest, PayloadsSpanReadsInEveryCut) {
  Bytes payload(40000);
  // Neighbouring bytes differ by 13 modulo 256 (index 19 holds 247, index 20 holds 4), so a byte
  // lost or repeated at a cut shows up in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  const auto big = make_frame(FrameType::StreamData, 3, 5, payload);
  const auto small = make_frame(FrameType::StreamAck, 3, 9);
  const auto bytes = join({protocol::encode_frame(big), protocol::encode_frame(small)});
  // Cut 5 ends just before the type byte, 30000 leaves over 10000 bytes of the large frame to the
  // second piece, and the last one is counted from the end to land near the seam between the two
  // frames.
  for (const std::size_t cut : {std::size_t{5}, std::size_t{28}, std::size_t{100}, std::size_t{30000}, bytes.size() - 30}) {
    SCOPED_TRACE(cut);
    ScriptedReader reader({Bytes(bytes.begin(), bytes.begin() + cut), Bytes(bytes.begin() + cut, bytes.end())}, false);
    FrameInput input(reader);
    EXPECT_EQ(next_now(input).value(), big);
    EXPECT_EQ(next_now(input).value(), small);
    EXPECT_EQ(next_now(input).value(), std::nullopt);  // a read of no bytes
  }
}

TEST(FrameInputTest, UnknownOptionalFramesAreSkippedWholeOrAcrossReads) {
  const auto ack = make_frame(FrameType::StreamAck, 7, 1);
  const auto skipped = join({unknown_optional(10), unknown_optional(0)});
  const auto bytes = join({skipped, protocol::encode_frame(ack)});
  // The first cut delivers everything in one piece, 31 splits the skipped bytes, and the last
  // leaves the ack alone in the second piece. Each time a single next() must pass both unknown
  // frames, the one without payload too.
  for (const std::size_t cut : {bytes.size(), std::size_t{31}, skipped.size()}) {
    SCOPED_TRACE(cut);
    ScriptedReader reader({Bytes(bytes.begin(), bytes.begin() + cut), Bytes(bytes.begin() + cut, bytes.end())}, true);
    FrameInput input(reader);
    EXPECT_EQ(next_now(input).value(), ack);
  }
}

TEST(FrameInputTest, ARejectedHeaderIsAnErrorWhetherBufferedOrNot) {
  auto bad = protocol::encode_frame(make_frame(FrameType::StreamAck, 1, 1));
  bad[0] ^= 0xff;
  ScriptedReader reader({join({protocol::encode_frame(make_frame(FrameType::Pong, 0, 0)), bad})}, true);
  FrameInput input(reader);
  ASSERT_TRUE(next_now(input).has_value());
  // Two layers to tell apart: the outer optional is filled because there is something to report,
  // and the Result inside it holds the error. An empty optional would mean that more bytes are
  // needed.
  auto rejected = input.take_buffered();
  ASSERT_TRUE(rejected.has_value());
  ASSERT_FALSE(rejected->has_value());
  EXPECT_EQ(rejected->error().kind(), ClientErrorKind::Protocol);

  ScriptedReader unbuffered({bad}, true);
  FrameInput direct(unbuffered);
  auto failed = next_now(direct);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().full_message(), rejected->error().full_message());
}

}  // namespace
}  // namespace zav::session
