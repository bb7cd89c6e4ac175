// Reading an answer to the end of its stream: only a clean end completes it.
#include "client/read_to_end.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <optional>

#include "session/duplex_pipe.h"

namespace zav::client {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Hands out its script one read at a time: some bytes, then the error that read ends with.
class ScriptedStream {
 public:
  struct Read {
    std::string bytes;
    error_code error;
  };
  ScriptedStream(asio::io_context& io, std::deque<Read> script) : io_(io), script_(std::move(script)) {}

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, buffers](auto handler) {
          Read next = script_.empty() ? Read{{}, asio::error::eof} : std::move(script_.front());
          if (!script_.empty()) script_.pop_front();
          const auto copied = asio::buffer_copy(buffers, asio::buffer(next.bytes));
          asio::post(io_, [handler = std::move(handler), error = next.error, copied]() mutable {
            std::move(handler)(error, copied);
          });
        },
        token);
  }

 private:
  asio::io_context& io_;
  std::deque<Read> script_;
};

using Outcome = Result<std::string, error_code>;

asio::awaitable<void> read_into(ScriptedStream* stream, std::size_t keep, std::optional<Outcome>* out) {
  out->emplace(co_await read_to_end(*stream, keep));
}

Outcome read_script(std::deque<ScriptedStream::Read> script, std::size_t keep) {
  asio::io_context io;
  ScriptedStream stream(io, std::move(script));
  std::optional<Outcome> outcome;
  asio::co_spawn(io, read_into(&stream, keep, &outcome), asio::detached);
  io.run();
  EXPECT_TRUE(outcome.has_value());
  return outcome.value_or(Outcome(unexpected(asio::error::operation_aborted)));
}

TEST(ReadToEnd, OnlyACleanEndCompletesTheAnswer) {
  const auto ended = read_script({{"HTTP/1.1 200 OK\r\n", {}}, {"\r\n203.0.113.7", asio::error::eof}}, 100);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "HTTP/1.1 200 OK\r\n\r\n203.0.113.7");

  // A reset after a complete-looking head and part of the body is a failure, not a short answer.
  const auto reset = read_script({{"HTTP/1.1 200 OK\r\n\r\n203.0.", asio::error::connection_reset}}, 100);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(), asio::error::connection_reset);
  EXPECT_FALSE(read_script({{"HTTP/1.1 200", {}}, {"", asio::error::operation_aborted}}, 100));
}

TEST(ReadToEnd, StopsOnceItHoldsWhatItKeeps) {
  // Nothing after the kept bytes is read: the reset that would follow is never seen.
  const auto kept = read_script({{"0123456789", {}}, {"", asio::error::connection_reset}}, 4);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "0123");
}

// What the probe reads from: a logical stream's end, which sees a reset by the server as
// connection_reset and an orderly end as end of stream.
asio::awaitable<void> read_pipe_into(session::DuplexPipeEnd* end, std::optional<Outcome>* out) {
  out->emplace(co_await read_to_end(*end, 100));
}

TEST(ReadToEnd, ALogicalStreamsResetIsAFailureAndItsEndIsNot) {
  for (const bool reset : {false, true}) {
    asio::io_context io;
    auto [reader, server] = session::make_duplex_pipe(io.get_executor(), 1024);
    std::optional<Outcome> outcome;
    asio::co_spawn(io, read_pipe_into(&reader, &outcome), asio::detached);
    io.poll();
    const std::string answer = "HTTP/1.1 200 OK\r\n\r\n203.0.113.7";
    asio::co_spawn(io, [](session::DuplexPipeEnd* to, const std::string* bytes) -> asio::awaitable<void> {
      (void)co_await asio::async_write(*to, asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
    }(&server, &answer), asio::detached);
    io.poll();
    if (reset) server.abort(); else server.close();
    io.run_for(std::chrono::seconds(1));
    ASSERT_TRUE(outcome.has_value());
    if (reset) {
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error(), asio::error::connection_reset);
    } else {
      ASSERT_TRUE(*outcome) << outcome->error().message();
      EXPECT_EQ(**outcome, answer);
    }
  }
}

}  // namespace
}  // namespace zav::client
