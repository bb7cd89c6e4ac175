#include "session/duplex_pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "common/async.h"

namespace zav::session {
namespace {

using namespace std::chrono_literals;
namespace error = asio::error;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// Runs `body` to completion on a fresh context with `threads` threads.
void run(std::function<asio::awaitable<void>(asio::io_context&)> body, int threads = 1) {
  asio::io_context context;
  bool done = false;
  asio::co_spawn(context, body(context), [&](std::exception_ptr failure) {
    EXPECT_FALSE(failure);
    done = true;
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { context.run(); });
  context.run();
  for (auto& thread : extra) thread.join();
  EXPECT_TRUE(done);
}

TEST(DuplexPipe, CarriesBytesBothWaysInOrderThroughASmallBuffer) {
  // Far more data than the 1000-byte buffer, written and read in pieces of unrelated sizes, so the
  // ring wraps many times while both sides wait on each other; two threads drive the two ends.
  run(
      [](asio::io_context& context) -> asio::awaitable<void> {
        auto pipe = make_duplex_pipe(asio::make_strand(context), 1000);
        auto& left = pipe.first;
        auto& right = pipe.second;
        std::vector<std::uint8_t> sent(200'000);
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        auto writer = [&](DuplexPipeEnd& end) -> asio::awaitable<void> {
          for (std::size_t at = 0; at < sent.size();) {
            const std::size_t piece = std::min<std::size_t>(sent.size() - at, 1 + at % 1733);
            auto [ec, n] = co_await asio::async_write(end, asio::buffer(sent.data() + at, piece), as_tuple);
            EXPECT_FALSE(ec);
            at += n;
          }
          end.shutdown_write();
        };
        std::vector<std::uint8_t> to_right, to_left;
        auto reader = [&](DuplexPipeEnd& end, std::vector<std::uint8_t>& received) -> asio::awaitable<void> {
          std::array<std::uint8_t, 613> chunk;
          for (;;) {
            auto [ec, n] = co_await end.async_read_some(asio::buffer(chunk), as_tuple);
            received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            if (ec) {
              EXPECT_EQ(ec, error::eof);
              co_return;
            }
          }
        };
        using namespace asio::experimental::awaitable_operators;
        co_await (reader(right, to_right) && reader(left, to_left) && writer(left) && writer(right));
        EXPECT_EQ(to_right, sent);
        EXPECT_EQ(to_left, sent);
      },
      2);
}

TEST(DuplexPipe, WriteToAWaitingReadFillsItsPiecesAndBuffersTheRest) {
  // The read waits first, so the write's pieces go straight into the read's pieces; what does not
  // fit goes into the 4-byte buffer and the write reports both parts.
  run([](asio::io_context& context) -> asio::awaitable<void> {
    auto pipe = make_duplex_pipe(context.get_executor(), 4);
    auto& left = pipe.first;
    auto& right = pipe.second;
    const std::array<std::uint8_t, 3> head{1, 2, 3};
    const std::array<std::uint8_t, 7> body{4, 5, 6, 7, 8, 9, 10};
    std::array<std::uint8_t, 2> first{};
    std::array<std::uint8_t, 4> second{};
    using namespace asio::experimental::awaitable_operators;
    auto read = [&]() -> asio::awaitable<std::size_t> {
      const std::array<asio::mutable_buffer, 2> pieces{asio::buffer(first), asio::buffer(second)};
      auto [ec, n] = co_await right.async_read_some(pieces, as_tuple);
      EXPECT_FALSE(ec);
      co_return n;
    };
    auto write = [&]() -> asio::awaitable<std::size_t> {
      co_await sleep_for(1ms);
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body)};
      auto [ec, n] = co_await left.async_write_some(pieces, as_tuple);
      EXPECT_FALSE(ec);
      co_return n;
    };
    auto [read_n, written_n] = co_await (read() && write());
    EXPECT_EQ(read_n, 6u);
    EXPECT_EQ(written_n, 10u);
    EXPECT_EQ(first, (std::array<std::uint8_t, 2>{1, 2}));
    EXPECT_EQ(second, (std::array<std::uint8_t, 4>{3, 4, 5, 6}));
    std::array<std::uint8_t, 8> rest{};
    auto [ec, n] = co_await right.async_read_some(asio::buffer(rest), as_tuple);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::vector<std::uint8_t>(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n)),
              (std::vector<std::uint8_t>{7, 8, 9, 10}));
  });
}

std::vector<std::uint8_t> pattern(std::size_t n, std::size_t seed = 0) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i + seed) * 13 + (i + seed) / 509);
  return bytes;
}

TEST(DuplexPipe, TakeMovesWholeBlocksInOrder) {
  run([](asio::io_context& context) -> asio::awaitable<void> {
    auto pipe = make_duplex_pipe(context.get_executor(), 65536);
    auto& left = pipe.first;
    auto& right = pipe.second;
    const auto sent = pattern(40000);
    co_await asio::async_write(left, asio::buffer(sent), as_tuple);

    // A copying read takes the first bytes; a take then moves up the rest of that block.
    std::array<std::uint8_t, 30> head{};
    co_await right.async_read_some(asio::buffer(head), as_tuple);
    std::array<protocol::PayloadBuffer, 4> blocks;
    auto [ec, n] = co_await right.async_take(blocks, as_tuple);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, sent.size() - head.size());
    EXPECT_EQ(blocks[0].size(), DuplexPipeEnd::BLOCK_LEN - head.size());
    EXPECT_EQ(blocks[1].size(), DuplexPipeEnd::BLOCK_LEN);
    EXPECT_TRUE(blocks[3].empty());
    std::vector<std::uint8_t> got(head.begin(), head.end());
    for (const auto& block : blocks) got.insert(got.end(), block.begin(), block.end());
    EXPECT_EQ(got, sent);

    left.shutdown_write();
    std::array<protocol::PayloadBuffer, 1> none;
    auto [eof, zero] = co_await right.async_take(none, as_tuple);
    EXPECT_EQ(eof, error::eof);
  });
}

TEST(DuplexPipe, GiveKeepsLargeBlocksCopiesSmallOnesAndWaitsForRoom) {
  run([](asio::io_context& context) -> asio::awaitable<void> {
    auto pipe = make_duplex_pipe(context.get_executor(), 8192);
    auto& left = pipe.first;
    auto& right = pipe.second;

    // A block that fits and is not small changes hands: the reader's take gets the same memory.
    auto large = protocol::PayloadBuffer(pattern(6000));
    const auto* memory = large.data();
    auto [given_ec, given] = co_await left.async_give(large, as_tuple);
    EXPECT_FALSE(given_ec);
    EXPECT_EQ(given, 6000u);
    std::array<protocol::PayloadBuffer, 2> taken;
    co_await right.async_take(taken, as_tuple);
    EXPECT_EQ(taken[0].data(), memory);
    EXPECT_EQ(taken[0].to_vector(), pattern(6000));

    // A small block is copied after the bytes already buffered.
    co_await asio::async_write(left, asio::buffer(pattern(10)), as_tuple);
    auto small = protocol::PayloadBuffer(pattern(100, 10));
    co_await left.async_give(small, as_tuple);
    std::vector<std::uint8_t> got(110);
    co_await asio::async_read(right, asio::buffer(got), as_tuple);
    EXPECT_EQ(got, pattern(110));

    // A block larger than the room goes in piece by piece as the reader drains the pipe.
    using namespace asio::experimental::awaitable_operators;
    auto big = protocol::PayloadBuffer(pattern(20000));
    auto give = [&]() -> asio::awaitable<std::size_t> {
      auto [ec, n] = co_await left.async_give(big, as_tuple);
      EXPECT_FALSE(ec);
      co_return n;
    };
    std::vector<std::uint8_t> drained(20000);
    auto drain = [&]() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      co_await asio::async_read(right, asio::buffer(drained), as_tuple);
    };
    const std::size_t big_given = co_await (give() && drain());
    EXPECT_EQ(big_given, 20000u);
    EXPECT_EQ(drained, pattern(20000));

    // Giving to an end that is gone fails like a write.
    right.close();
    auto late = protocol::PayloadBuffer(pattern(5000));
    auto [broken, none] = co_await left.async_give(late, as_tuple);
    EXPECT_EQ(broken, error::broken_pipe);
  });
}

TEST(DuplexPipe, ShutdownAndCloseAsSeenByThePeer) {
  run([](asio::io_context& context) -> asio::awaitable<void> {
    auto pipe = make_duplex_pipe(context.get_executor(), 64);
    auto& left = pipe.first;
    auto& right = pipe.second;
    const std::string text = "bytes before the end";
    co_await asio::async_write(left, asio::buffer(text), as_tuple);
    left.close();
    std::string got(text.size(), '\0');
    auto [read_ec, n] = co_await asio::async_read(right, asio::buffer(got), as_tuple);
    EXPECT_FALSE(read_ec);
    EXPECT_EQ(got, text);
    std::array<char, 4> more;
    auto [eof, zero] = co_await right.async_read_some(asio::buffer(more), as_tuple);
    EXPECT_EQ(eof, error::eof);
    auto [broken, none] = co_await right.async_write_some(asio::buffer(text), as_tuple);
    EXPECT_EQ(broken, error::broken_pipe);
    right.shutdown_write();
    auto [after_shutdown, nothing] = co_await right.async_write_some(asio::buffer(text), as_tuple);
    EXPECT_EQ(after_shutdown, error::broken_pipe);
  });
}

// An abort is a reset for the peer: a reader waiting or reading later gets connection_reset at
// once and the unread bytes are gone; after an orderly shutdown it changes nothing.
TEST(DuplexPipe, AbortIsAResetUnlessTheWritingSideAlreadyEnded) {
  run([](asio::io_context& context) -> asio::awaitable<void> {
    std::array<char, 32> got;
    {
      auto pipe = make_duplex_pipe(context.get_executor(), 64);
      co_await asio::async_write(pipe.first, asio::buffer(std::string("unread")), as_tuple);
      pipe.first.abort();
      auto [reset, n] = co_await pipe.second.async_read_some(asio::buffer(got), as_tuple);
      EXPECT_EQ(reset, error::connection_reset);
      EXPECT_EQ(n, 0u);
      auto [broken, none] = co_await pipe.second.async_write_some(asio::buffer(got), as_tuple);
      EXPECT_EQ(broken, error::broken_pipe);
    }
    {
      auto pipe = make_duplex_pipe(context.get_executor(), 64);
      using namespace asio::experimental::awaitable_operators;
      auto waiting_read = [](DuplexPipeEnd& reader, std::span<char> into) -> asio::awaitable<boost::system::error_code> {
        auto [ec, n] = co_await reader.async_read_some(asio::buffer(into.data(), into.size()), as_tuple);
        co_return ec;
      };
      auto abort_writer = [](DuplexPipeEnd& writer) -> asio::awaitable<void> {
        co_await sleep_for(5ms);
        writer.abort();
      };
      EXPECT_EQ(co_await (waiting_read(pipe.second, got) && abort_writer(pipe.first)), error::connection_reset);
    }
    {
      auto pipe = make_duplex_pipe(context.get_executor(), 64);
      const std::string text = "complete";
      co_await asio::async_write(pipe.first, asio::buffer(text), as_tuple);
      pipe.first.shutdown_write();
      pipe.first.abort();
      std::string read(text.size(), '\0');
      auto [ec, n] = co_await asio::async_read(pipe.second, asio::buffer(read), as_tuple);
      EXPECT_FALSE(ec);
      EXPECT_EQ(read, text);
      auto [eof, zero] = co_await pipe.second.async_read_some(asio::buffer(got), as_tuple);
      EXPECT_EQ(eof, error::eof);
    }
  });
}

TEST(DuplexPipe, PendingOperationsFollowCloseAndCancellation) {
  run([](asio::io_context& context) -> asio::awaitable<void> {
    auto pipe = make_duplex_pipe(context.get_executor(), 4);
    auto& left = pipe.first;
    auto& right = pipe.second;
    std::array<std::uint8_t, 8> buffer{};

    // A read raced against a timer is cancelled without consuming anything; the pipe stays usable.
    auto timed_out = co_await with_timeout(
        [&]() -> asio::awaitable<boost::system::error_code> {
          auto [ec, n] = co_await right.async_read_some(asio::buffer(buffer), as_tuple);
          co_return ec;
        }(),
        10ms);
    EXPECT_FALSE(timed_out);

    // A writer blocked on the full buffer fails with broken_pipe when the reader goes away.
    using namespace asio::experimental::awaitable_operators;
    auto blocked_write = [&]() -> asio::awaitable<boost::system::error_code> {
      auto [ec, n] = co_await asio::async_write(left, asio::buffer(buffer), as_tuple);
      co_return ec;
    };
    auto close_reader = [&]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      right.close();
    };
    auto write_ec = co_await (blocked_write() && close_reader());
    EXPECT_EQ(write_ec, error::broken_pipe);

    // A closed end reports bad_descriptor.
    auto [closed_ec, n] = co_await right.async_read_some(asio::buffer(buffer), as_tuple);
    EXPECT_EQ(closed_ec, error::bad_descriptor);
  });
}

}  // namespace
}  // namespace zav::session
