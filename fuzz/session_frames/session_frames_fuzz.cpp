// An established session fed by a server that sends arbitrary bytes: the client has opened one
// logical stream (ID 1) and one UDP association (ID 1) and reads whatever arrives, so frames about
// them reach the reader, the dispatcher, the stream worker and the association. Whatever the bytes,
// the session must neither crash nor leak, and must close within its own bounds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "session/duplex_pipe.h"
#include "session/session.h"

namespace {

using namespace zav;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// The client's side: one stream and one association, each read until it ends.
asio::awaitable<void> use_session(std::shared_ptr<session::ClientSession> session) {
  auto stream = co_await session->open_stream(protocol::TargetAddress::domain("example.com", 443));
  if (stream) {
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
      auto [error, got] = co_await stream->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (error || got == 0) break;
    }
  }
  auto association = co_await session->open_udp_association(protocol::TargetAddress::domain("example.com", 53));
  if (association) {
    while (co_await association->recv()) {
    }
  }
}

// The server's side: the input, then the end of the stream.
asio::awaitable<void> feed(session::DuplexPipeEnd& server, std::span<const std::uint8_t> input) {
  boost::system::error_code ignored;
  co_await asio::async_write(server, asio::buffer(input.data(), input.size()),
                             asio::redirect_error(asio::use_awaitable, ignored));
  server.shutdown_write();
}

asio::awaitable<void> close_session(std::shared_ptr<session::ClientSession> session) { (void)co_await session->close(); }

// Runs ready handlers until nothing is ready, or a bound of rounds.
void settle(asio::io_context& io) {
  for (int round = 0; round < 64; ++round) {
    io.restart();
    if (io.poll() == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto [client, server] = session::make_duplex_pipe(io.get_executor(), 256 * 1024);
  session::TransportSettings settings;
  settings.keepalive_interval = 1s;
  settings.operation_timeout = 2s;
  settings.stream_open_timeout = 1s;
  session::SessionOptions options;
  options.negotiated.selected = session::CAP_SESSION_GROUP_V1;
  auto created = session::ClientSession::create(io.get_executor(), session::split_byte_stream(std::move(client)),
                                                settings, std::move(options));
  if (!created) std::abort();
  auto session = *created;
  asio::co_spawn(io, use_session(session), asio::detached);
  asio::co_spawn(io, feed(server, std::span(data, size)), asio::detached);
  settle(io);
  asio::co_spawn(io, close_session(session), asio::detached);
  settle(io);
  server.close();
  session.reset();
  settle(io);
  return 0;  // what still waits on a timer is destroyed with the context
}
