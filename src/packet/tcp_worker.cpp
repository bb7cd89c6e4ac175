#include "packet/tcp_worker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <memory>
#include <span>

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

// Application -> remote. End of stream becomes a half-close; a reset or a failed write ends both.
template <typename Remote>
asio::awaitable<void> copy_to_remote(netstack::BridgedTcpStream& application, Remote& remote,
                                     std::span<std::uint8_t> buffer) {
  for (;;) {
    const auto got = co_await application.read_some(buffer);
    if (!got) {
      abort_remote(remote);
      co_return;
    }
    if (*got == 0) {
      shutdown_remote(remote);
      co_return;
    }
    auto [error, written] = co_await asio::async_write(remote, asio::buffer(buffer.data(), *got), as_tuple);
    if (error) {
      application.abort();
      abort_remote(remote);
      co_return;
    }
  }
}

// Remote -> application, the same rules the other way.
template <typename Remote>
asio::awaitable<void> copy_to_application(Remote& remote, netstack::BridgedTcpStream& application,
                                          std::span<std::uint8_t> buffer) {
  for (;;) {
    auto [error, got] = co_await remote.async_read_some(asio::buffer(buffer.data(), buffer.size()), as_tuple);
    if (error == asio::error::eof) {
      application.shutdown();
      co_return;
    }
    if (error) {
      application.abort();
      abort_remote(remote);
      co_return;
    }
    const auto written = co_await application.write_all({buffer.data(), got});
    if (!written) {
      abort_remote(remote);
      co_return;
    }
  }
}

// Two copy buffers of `buffer_size` bytes, not zeroed: a short connection touches only the pages
// its bytes need.
template <typename Remote>
asio::awaitable<void> copy_both_ways(netstack::BridgedTcpStream& application, Remote& remote,
                                     std::size_t buffer_size = TCP_RELAY_BUFFER) {
  using namespace asio::experimental::awaitable_operators;
  const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(2 * buffer_size);
  const std::span<std::uint8_t> up(storage.get(), buffer_size);
  const std::span<std::uint8_t> down(storage.get() + buffer_size, buffer_size);
  co_await (copy_to_remote(application, remote, up) && copy_to_application(remote, application, down));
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
                                       std::size_t buffer_size) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_await copy_both_ways(stream, socket, buffer_size);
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
