#include "protocol/frame_io_async.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#ifdef _WIN32
#include <boost/asio/ip/tcp.hpp>
#else
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#endif

#include "test_bytes.h"

namespace zav::protocol {
namespace {

namespace asio = boost::asio;
using test::Bytes;
#ifdef _WIN32
// Windows has no local socket pairs: a loopback TCP connection stands in.
using Socket = asio::ip::tcp::socket;
void connect_pair(Socket& writer, Socket& reader) {
  asio::ip::tcp::acceptor acceptor(writer.get_executor(), {asio::ip::address_v4::loopback(), 0});
  writer.connect(acceptor.local_endpoint());
  acceptor.accept(reader);
}
#else
using Socket = asio::local::stream_protocol::socket;
void connect_pair(Socket& writer, Socket& reader) { asio::local::connect_pair(writer, reader); }
#endif

template <typename T>
asio::awaitable<void> store(std::optional<T>& out, asio::awaitable<T> op) {
  out.emplace(co_await std::move(op));
}

// Runs a coroutine (and whatever else is queued) to completion.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, store(out, std::move(op)), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
  io.restart();
  return std::move(*out);
}

struct SocketPair : ::testing::Test {
  asio::io_context io;
  Socket writer{io};
  Socket reader{io};
  void SetUp() override { connect_pair(writer, reader); }

  void send_raw(const Bytes& bytes) { asio::write(writer, asio::buffer(bytes)); }
};

TEST_F(SocketPair, WrittenFramesAreReadBackAfterSkippingOptionalOnes) {
  Bytes unknown_optional = {'Z', 'A', 'V', '1', 1, 0x07, 0, 1};
  unknown_optional.resize(24, 0);
  unknown_optional.insert(unknown_optional.end(), {0, 0, 0x0b, 0xb8});  // 3000 payload bytes
  unknown_optional.resize(unknown_optional.size() + 3000, 0xee);
  send_raw(unknown_optional);

  const Frame data = Frame::make(FrameType::StreamData, 0, 9, 1234, PayloadBuffer(Bytes(20000, 0x42))).value();
  const Frame ping = Frame::make(FrameType::Ping, 0, 0, 0, {}).value();
  // The socket buffer may be smaller than the frame, so write and read concurrently.
  std::optional<Result<void, FrameError>> written;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    written = co_await async_write_frame(writer, data);
    if (*written) written = co_await async_write_frame(writer, ping);
  }, asio::detached);
  auto first = run(io, async_read_frame(reader));
  ASSERT_TRUE(written.has_value() && written->has_value());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, data);
  auto second = run(io, async_read_frame(reader));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, ping);
}

TEST_F(SocketPair, EndOfStreamInsideThePayloadIsPayloadRead) {
  Bytes header = {'Z', 'A', 'V', '1', 1, 0x30, 0, 0};
  header.resize(24, 0);
  header.insert(header.end(), {0, 0, 0, 16});
  send_raw(test::concat({header, Bytes(5, 1)}));
  writer.close();
  auto frame = run(io, async_read_frame(reader));
  ASSERT_FALSE(frame.has_value());
  ASSERT_NE(frame.error().as<FrameError::Io>(), nullptr);
  EXPECT_EQ(frame.error().as<FrameError::Io>()->operation, FrameIoOperation::PayloadRead);
  EXPECT_EQ(frame.error().source(), std::error_code(boost::system::error_code(asio::error::eof)));
}

TEST_F(SocketPair, HeaderErrorsAndClosedStreams) {
  send_raw(Bytes(28, 0));
  auto frame = run(io, async_read_frame(reader));
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message(), "invalid ZAV frame magic: [00, 00, 00, 00]");

  writer.close();
  auto eof = run(io, async_read_frame(reader));
  EXPECT_EQ(eof.error().as<FrameError::Io>()->operation, FrameIoOperation::HeaderRead);

  reader.close();
  Socket closed(io);
  auto write = run(io, async_write_frame(closed, Frame::make(FrameType::Ping, 0, 0, 0, {}).value()));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().as<FrameError::Io>()->operation, FrameIoOperation::HeaderWrite);
}

}  // namespace
}  // namespace zav::protocol
