// Many streams and an association at once on a multi-threaded runtime, against the echo server.
// Its value is mostly under ThreadSanitizer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "echo_server.h"
#include "session/session.h"

namespace zav::session {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Sends a seeded pattern and checks that exactly the same bytes return, followed by the end of the
// stream. Failures become false, so the caller can count successes.
asio::awaitable<bool> echo_one_stream(std::shared_ptr<ClientSession> session, std::size_t bytes, std::uint8_t seed) {
  auto opened = co_await session->open_stream(protocol::TargetAddress::domain("example.com", 443));
  if (!opened) co_return false;
  auto& stream = *opened;
  std::vector<std::uint8_t> out(bytes);
  // Values wrap at 256; seed 2 gives 2, 15, 28. Seeds differ between streams, so bytes delivered
  // to the wrong one cause a mismatch.
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
  std::vector<std::uint8_t> in(bytes);
  auto upload = [&]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    // The echo server answers the FIN with its own, which ends the download; without it the final
    // read would keep waiting.
    stream.shutdown_write();
    co_return !ec;
  };
  auto download = [&]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    // One more read must report eof; a surplus byte would make it succeed instead.
    std::array<std::uint8_t, 1> extra;
    auto [end, m] = co_await stream.async_read_some(asio::buffer(extra), asio::as_tuple(asio::use_awaitable));
    co_return end == asio::error::eof;
  };
  // as_tuple turns I/O errors into values, so a failure on one side does not cancel the other. The
  // lambdas are named because their coroutines use the captures until this await ends.
  auto [sent, received] = co_await (upload() && download());
  co_return sent && received && in == out;
}

// Keeps one datagram in flight and fills each with its index, so a repeated one does not compare
// equal.
asio::awaitable<bool> echo_datagrams(std::shared_ptr<ClientSession> session, int count) {
  auto association = co_await session->open_udp_association(protocol::TargetAddress::domain("example.com", 53));
  if (!association) co_return false;
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> payload(100, static_cast<std::uint8_t>(i));
    if (!co_await association->send(payload)) co_return false;
    auto back = co_await association->recv();
    if (!back || back->to_vector() != payload) co_return false;
  }
  co_return (co_await association->close()).has_value();
}

TEST(SessionConcurrencyTest, ManyStreamsAndDatagramsOnAThreadPool) {
  asio::thread_pool pool(4);
  auto [client, server] = make_duplex_pipe(pool.get_executor(), 64 * 1024);
  TransportSettings settings;
  // Small limits against uploads of at least 150000 bytes each, so that queues can fill and
  // senders have to wait.
  settings.stream_event_capacity = 8;
  settings.frame_queue_capacity = 16;
  auto session = ClientSession::create(pool.get_executor(), split_byte_stream(std::move(client)), settings, {});
  ASSERT_TRUE(session.has_value());
  auto server_done = asio::co_spawn(pool, test::run_echo_server(server), asio::use_future);

  // The coroutine reads the session through this closure, which must therefore outlive it.
  auto work = [session = *session]() -> asio::awaitable<int> {
    std::vector<std::future<bool>> streams;
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 24; ++i) {
      streams.push_back(asio::co_spawn(executor, echo_one_stream(session, 150000 + 1000 * i, static_cast<std::uint8_t>(i)),
                                       asio::use_future));
    }
    bool udp_ok = co_await echo_datagrams(session, 50);
    int good = udp_ok ? 1 : 0;
    // Polls with a sleep because a blocking get() would hold one of the four pool threads the
    // streams need.
    for (auto& stream : streams) {
      while (stream.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
      good += stream.get() ? 1 : 0;
    }
    co_return good;
  };
  auto good = asio::co_spawn(pool, work(), asio::use_future);
  // A deadlock fails here after 60 seconds instead of hanging in get().
  ASSERT_EQ(good.wait_for(60s), std::future_status::ready);
  // 24 streams plus 1 for the datagram exchange.
  EXPECT_EQ(good.get(), 25);
  const auto snapshot = (*session)->snapshot();
  EXPECT_EQ(snapshot.streams_opened, 24u);
  EXPECT_FALSE(snapshot.ended);

  auto closed = asio::co_spawn(pool, (*session)->close(), asio::use_future);
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get().has_value());
  // Closing the client ends the server's reading, which closes its backlog and lets its writer
  // finish. The server refers to the pipe end held by this test, so it must be done before that
  // goes away.
  ASSERT_EQ(server_done.wait_for(10s), std::future_status::ready);
  session->reset();
  pool.join();
}

}  // namespace
}  // namespace zav::session
