#pragma once
// What the transport benchmarks share: a sink that drains what the reference server relays to it,
// an upload through one logical stream that ends when the sink has taken everything, and a
// runtime of its own threads.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <optional>
#include <thread>
#include <vector>

#include "session/session.h"

namespace zav::bench {

using asio::ip::tcp;

constexpr std::size_t WRITE_BYTES = 64 * 1024;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// Reads one accepted connection to its end, then closes it.
inline asio::awaitable<void> drain(tcp::socket socket) {
  std::vector<std::uint8_t> buffer(256 * 1024);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), as_tuple);
    if (ec) co_return;
  }
}

inline asio::awaitable<void> accept_sinks(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), drain(std::move(socket)), asio::detached);
  }
}

// Writes `bytes` on the stream, ends it and waits for the server's end after the sink closed.
inline asio::awaitable<bool> upload(session::ApplicationStream& stream, std::size_t bytes) {
  static const std::vector<std::uint8_t> block(WRITE_BYTES, 0x5a);
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t piece = std::min(left, block.size());
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(block.data(), piece), as_tuple);
    if (ec) co_return false;
    left -= piece;
  }
  stream.shutdown_write();
  std::array<std::uint8_t, 1> end;
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(end), as_tuple);
  co_return ec == asio::error::eof;
}

inline asio::awaitable<std::optional<session::ApplicationStream>> open_to(
    std::shared_ptr<session::ClientSession> session, tcp::endpoint sink) {
  const auto bytes = sink.address().to_v4().to_bytes();
  auto opened = co_await session->open_stream(protocol::TargetAddress::ipv4(bytes, sink.port()));
  if (!opened) co_return std::nullopt;
  co_return std::move(*opened);
}

// A runtime with `threads` threads that runs until stopped.
class Runtime {
 public:
  explicit Runtime(unsigned threads) : io_(static_cast<int>(threads)), work_(io_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() { stop(); }
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace zav::bench
