#pragma once
// Echo targets on loopback for a server to connect to, and the client's side of a content check
// through a session: bytes sent on a stream or an association come back unchanged.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "session/session.h"
#include "session/stream.h"

namespace zav::test {

namespace asio = boost::asio;

// A TCP echo target for session streams.
inline asio::awaitable<void> echo_connection(asio::ip::tcp::socket socket) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [write_ec, written] =
        co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
    if (write_ec) co_return;
  }
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

inline asio::awaitable<void> echo_server(asio::ip::tcp::acceptor* acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), echo_connection(std::move(socket)), asio::detached);
  }
}

// A UDP echo target: every datagram goes back to its sender.
inline asio::awaitable<void> udp_echo(asio::ip::udp::socket* socket) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    (void)co_await socket->async_send_to(asio::buffer(buffer.data(), n), from, asio::as_tuple(asio::use_awaitable));
  }
}

// Bytes whose position shows in their value, with a period that no buffer size divides.
inline std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 1021) & 0xff);
  return bytes;
}

// Sends `bytes` through a session stream to the echo target and reads them back; "" when they came
// back whole, else what went wrong.
inline asio::awaitable<std::string> echo_through(std::shared_ptr<session::ClientSession> session, std::uint16_t port,
                                                 const std::vector<std::uint8_t>* bytes) {
  using namespace asio::experimental::awaitable_operators;
  auto stream = co_await session->open_stream(protocol::TargetAddress::ipv4({127, 0, 0, 1}, port));
  if (!stream) co_return "open: " + stream.error().full_message();
  auto write = [](session::ApplicationStream* s, const std::vector<std::uint8_t>* data) -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(*s, asio::buffer(*data), asio::as_tuple(asio::use_awaitable));
    s->shutdown_write();
    co_return !ec;
  };
  auto read = [](session::ApplicationStream* s, std::size_t size) -> asio::awaitable<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> into(size);
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(into), asio::as_tuple(asio::use_awaitable));
    into.resize(n);
    co_return into;
  };
  auto [wrote, echoed] = co_await (write(&*stream, bytes) && read(&*stream, bytes->size()));
  if (!wrote) co_return "write failed";
  if (echoed.size() != bytes->size()) co_return "echoed " + std::to_string(echoed.size()) + " bytes";
  if (echoed != *bytes) co_return "content differs";
  co_return "";
}

// Sends each datagram through one association to the echo target and reads it back.
inline asio::awaitable<std::string> echo_datagrams(std::shared_ptr<session::ClientSession> session,
                                                   std::uint16_t port,
                                                   std::vector<std::vector<std::uint8_t>> datagrams) {
  auto association = co_await session->open_udp_association(protocol::TargetAddress::ipv4({127, 0, 0, 1}, port));
  if (!association) co_return "open: " + association.error().full_message();
  for (const auto& datagram : datagrams) {
    if (auto sent = co_await association->send(datagram); !sent) co_return "send: " + sent.error().full_message();
    auto back = co_await with_timeout(association->recv(), std::chrono::seconds(5));
    if (!back) co_return "no echo of " + std::to_string(datagram.size()) + " bytes";
    if (!*back) co_return "recv: " + back->error().full_message();
    if (!std::ranges::equal((**back).bytes(), datagram)) {
      co_return "echo of " + std::to_string(datagram.size()) + " bytes differs";
    }
  }
  co_return "";
}

// Runs `op` on `io` until it finishes or `limit` passes.
template <typename T>
std::optional<T> run_on(asio::io_context& io, asio::awaitable<T> op,
                        std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::optional<T> outcome;
  asio::co_spawn(io, std::move(op), [&io, &outcome](std::exception_ptr failure, T value) {
    if (!failure) outcome = std::move(value);
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  io.restart();
  return outcome;
}

}  // namespace zav::test
