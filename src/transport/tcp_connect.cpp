#include "transport/tcp_connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.h"
#include "platform/socket_options.h"

namespace zav::transport {

asio::awaitable<Result<asio::ip::tcp::socket, session::ClientError>> connect_tcp(
    asio::any_io_executor executor, asio::ip::tcp::endpoint server, const platform::SocketProtector& protector,
    std::chrono::steady_clock::duration timeout) {
  using session::ClientError;
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  if (ec) co_return unexpected(ClientError::connect(ErrorSource::from_error_code(ec)));
  if (auto pinned = protector.protect(socket.native_handle()); !pinned) {
    co_return unexpected(ClientError::socket_protection(ErrorSource::from_error_code(pinned.error())));
  }

  platform::enable_keepalive(socket.native_handle(), KEEPALIVE_IDLE);
  platform::limit_unsent_bytes(socket.native_handle(), UNSENT_LIMIT);

  auto connected = co_await with_timeout(socket.async_connect(server, asio::as_tuple(asio::use_awaitable)), timeout);
  if (!connected) co_return unexpected(ClientError::timeout("TCP connect"));
  if (auto [connect_ec] = *connected; connect_ec) {
    co_return unexpected(ClientError::connect(ErrorSource::from_error_code(connect_ec)));
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  co_return std::move(socket);
}

}  // namespace zav::transport
