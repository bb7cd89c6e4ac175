#include "packet/tcp_worker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "common/async.h"
#include "common/task_set.h"
#include "platform/socket_protection.h"

namespace zav::packet {
namespace {

using asio::ip::tcp;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// The remote end of a relay is a kernel socket or a logical stream; these end it.
void shutdown_remote(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}
void abort_remote(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);  // a reset, not a FIN
  socket.close(ignored);
}
void shutdown_remote(session::ApplicationStream& stream) { stream.shutdown_write(); }
void abort_remote(session::ApplicationStream& stream) { stream.abort(); }

using protocol::PayloadBuffer;
constexpr std::size_t BLOCK_LEN = PayloadBuffer::POOLED_LEN;

// A hand-over's blocks, emptied for the next one. A block given away is moved out or was copied.
void clear_blocks(std::span<PayloadBuffer> blocks) {
  for (PayloadBuffer& block : blocks) block = PayloadBuffer();
}

// Writes every byte of `blocks` to the remote end; false when that failed.
asio::awaitable<bool> write_blocks(tcp::socket& socket, std::span<PayloadBuffer> blocks) {
  std::vector<asio::const_buffer> pieces;
  pieces.reserve(blocks.size());
  for (const PayloadBuffer& block : blocks) {
    if (!block.empty()) pieces.emplace_back(block.data(), block.size());
  }
  auto [error, written] = co_await asio::async_write(socket, pieces, as_tuple);
  clear_blocks(blocks);
  co_return !error;
}
asio::awaitable<bool> write_blocks(session::ApplicationStream& stream, std::span<PayloadBuffer> blocks) {
  bool written = true;
  for (PayloadBuffer& block : blocks) {
    if (!written || block.empty()) break;
    auto [error, n] = co_await stream.async_give(block, as_tuple);
    written = !error;
  }
  clear_blocks(blocks);
  co_return written;
}

// Reads from the remote end into the leading blocks: the socket's bytes into blocks allocated
// here (as many as the last read filled, one after a short read, so that a quiet connection holds
// one), the logical stream's blocks as they are. The number of blocks filled, or the error (eof
// at the end).
asio::awaitable<Result<std::size_t, boost::system::error_code>> read_blocks(tcp::socket& socket,
                                                                             std::span<PayloadBuffer> blocks,
                                                                             std::size_t& reading) {
  std::vector<asio::mutable_buffer> pieces;
  pieces.reserve(reading);
  for (PayloadBuffer& block : blocks.first(reading)) {
    if (block.empty()) {
      auto fresh = PayloadBuffer::allocate_for_overwrite(BLOCK_LEN);
      if (!fresh) co_return unexpected(asio::error::no_buffer_space);
      block = std::move(*fresh);
    }
    pieces.emplace_back(block.data(), block.size());
  }
  auto [error, got] = co_await socket.async_read_some(pieces, as_tuple);
  if (error) co_return unexpected(error);
  const std::size_t filled = (got + BLOCK_LEN - 1) / BLOCK_LEN;
  if (got % BLOCK_LEN != 0) blocks[filled - 1].shrink_to(got % BLOCK_LEN);
  const bool short_read = got < reading * BLOCK_LEN;
  if (short_read) clear_blocks(blocks.subspan(filled));
  reading = short_read ? 1 : blocks.size();
  co_return filled;
}
asio::awaitable<Result<std::size_t, boost::system::error_code>> read_blocks(session::ApplicationStream& stream,
                                                                             std::span<PayloadBuffer> blocks,
                                                                             std::size_t&) {
  auto [error, got] = co_await stream.async_take(blocks, as_tuple);
  if (error) co_return unexpected(error);
  co_return static_cast<std::size_t>(std::ranges::count_if(blocks, [](const PayloadBuffer& block) { return !block.empty(); }));
}

// Application -> remote. End of stream becomes a half-close; a reset or a failed write ends both.
template <typename Remote>
asio::awaitable<void> copy_to_remote(netstack::BridgedTcpStream& application, Remote& remote) {
  std::array<PayloadBuffer, TCP_RELAY_BLOCKS> blocks;
  for (;;) {
    const auto got = co_await application.take(blocks);
    if (!got) {
      abort_remote(remote);
      co_return;
    }
    if (*got == 0) {
      shutdown_remote(remote);
      co_return;
    }
    const bool written = co_await write_blocks(remote, blocks);
    if (!written) {
      application.abort();
      abort_remote(remote);
      co_return;
    }
  }
}

// Remote -> application, the same rules the other way, in hand-overs of up to `blocks` blocks.
template <typename Remote>
asio::awaitable<void> copy_to_application(Remote& remote, netstack::BridgedTcpStream& application,
                                          std::size_t blocks) {
  std::vector<PayloadBuffer> filling(blocks);
  std::size_t reading = 1;
  for (;;) {
    const auto filled = co_await read_blocks(remote, filling, reading);
    if (!filled && filled.error() == asio::error::eof) {
      application.shutdown();
      co_return;
    }
    if (!filled) {
      application.abort();
      abort_remote(remote);
      co_return;
    }
    for (PayloadBuffer& block : std::span(filling).first(*filled)) {
      const auto given = co_await application.give(std::move(block));
      block = PayloadBuffer();
      if (!given) {
        abort_remote(remote);
        co_return;
      }
    }
  }
}

// Relays both ways; a direct relay reads its socket into up to `blocks_per_read` blocks at once.
template <typename Remote>
asio::awaitable<void> copy_both_ways(netstack::BridgedTcpStream& application, Remote& remote,
                                     std::size_t blocks_per_read = TCP_RELAY_BLOCKS) {
  using namespace asio::experimental::awaitable_operators;
  co_await (copy_to_remote(application, remote) && copy_to_application(remote, application, blocks_per_read));
}

asio::awaitable<boost::system::error_code> connect(tcp::socket& socket, tcp::endpoint destination) {
  auto [error] = co_await socket.async_connect(destination, as_tuple);
  co_return error;
}

tcp::endpoint endpoint_of(const netstack::SocketAddress& address) { return {ipv4_of(address), address.port}; }

// Decides the route off the accept path, then relays.
asio::awaitable<std::monostate> relay_accepted(netstack::AcceptedTcp accepted,
                                               std::shared_ptr<const FlowContext> context) {
  const FlowRoute route =
      co_await decide_route(*context, platform::FlowProtocol::Tcp, accepted.source, accepted.destination);
  if (route == FlowRoute::Direct) {
    const auto connect_limit = context->session->context()->settings.connect_timeout;
    co_await relay_tcp_direct(std::move(accepted.stream), endpoint_of(accepted.destination),
                              context->physical_interface->load(), connect_limit);
  } else {
    co_await relay_tcp_vpn(std::move(accepted.stream), accepted.destination, context->session);
  }
  co_return std::monostate();
}

}  // namespace

asio::awaitable<std::monostate> relay_tcp_direct(netstack::BridgedTcpStream stream, tcp::endpoint destination,
                                                 std::uint32_t physical_interface,
                                                 std::chrono::steady_clock::duration connect_limit) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code error;
  socket.open(tcp::v4(), error);
  if (error || !platform::protect(physical_interface, socket.native_handle())) {
    stream.abort();
    co_return std::monostate();
  }
  const auto connected = co_await with_timeout(connect(socket, destination), connect_limit);
  if (!connected || *connected) {
    stream.abort();
    co_return std::monostate();
  }
  co_await relay_tcp_socket(stream, socket);
  co_return std::monostate();
}

asio::awaitable<void> relay_tcp_socket(netstack::BridgedTcpStream& stream, tcp::socket& socket,
                                       std::size_t read_size) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_await copy_both_ways(stream, socket, std::max<std::size_t>(1, (read_size + BLOCK_LEN - 1) / BLOCK_LEN));
}

asio::awaitable<std::monostate> relay_tcp_vpn(netstack::BridgedTcpStream stream, netstack::SocketAddress destination,
                                              std::shared_ptr<session::ClientSession> session) {
  auto remote = co_await session->open_stream(target_of(destination));
  if (!remote) {
    stream.abort();
    co_return std::monostate();
  }
  co_await copy_both_ways(stream, *remote);
  co_return std::monostate();
}

asio::awaitable<std::string> run_tcp_flows(netstack::TcpAcceptor acceptor, asio::any_io_executor relay_executor,
                                           TcpRelayStarter start) {
  using namespace asio::experimental::awaitable_operators;
  // A stop still lets the worker end its relays below.
  co_await asio::this_coro::throw_if_cancelled(false);
  TaskSet<std::monostate> relays(co_await asio::this_coro::executor, MAX_TCP_RELAY_TASKS);
  // Application connections not yet ended; each one's end gives its place back, on whichever
  // thread sees it.
  const auto served = std::make_shared<std::atomic<std::size_t>>(0);
  std::string end;
  while (end.empty()) {
    // The acceptor's wait is given up only when the worker ends.
    auto next = co_await (acceptor.next() || relays.failure());
    while (const auto finished = relays.try_next_end()) {
      if (finished->abnormal) end = "TCP worker panicked";  // [sic]
    }
    if (!end.empty()) break;
    if (next.index() == 1) {  // a failure, or a cancelled wait (only the loop's end cancels it)
      end = std::get<1>(next) ? "TCP worker panicked" : "TCP extraction stopped";  // [sic]
      break;
    }
    auto& accepted = std::get<0>(next);
    if (!accepted) {
      end = "TCP extraction stopped";
    } else if (served->load() >= MAX_TCP_RELAYS || relays.full() ||
               accepted->destination.address.family != netstack::IpFamily::V4) {
      accepted->stream.abort();
    } else {
      served->fetch_add(1);
      accepted->stream.on_ended([served] { served->fetch_sub(1); });
      relays.spawn_on(relay_executor, start(std::move(*accepted)));
    }
  }
  relays.abort();
  co_await relays.join();
  co_return end;
}

asio::awaitable<std::string> run_tcp_worker(netstack::TcpAcceptor acceptor, std::shared_ptr<const FlowContext> context) {
  auto relay_executor = context->relays;
  auto start = [context = std::move(context)](netstack::AcceptedTcp accepted) {
    return relay_accepted(std::move(accepted), context);
  };
  auto ended = co_await run_tcp_flows(std::move(acceptor), std::move(relay_executor), std::move(start));
  co_return ended;
}

}  // namespace zav::packet
