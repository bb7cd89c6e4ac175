#include "transport/https_tunnel.h"

#include "common/async.h"
#include "common/task_strand.h"
#include "session/tls_stream.h"
#include "transport/tcp_connect.h"
#include "transport/tls_client.h"
#include "transport/tls_transport.h"
#include "transport/web_tunnel_upgrade.h"

namespace zav::transport {

using session::ClientError;
using session::TlsStream;

asio::ip::tcp::endpoint https_tunnel_destination(const config::WebTunnelConfig& web_tunnel,
                                                 const std::optional<asio::ip::address_v4>& alternate_endpoint,
                                                 const asio::ip::address& server_address) {
  const asio::ip::address address = alternate_endpoint ? asio::ip::address(*alternate_endpoint)
                                                       : web_tunnel.address.value_or(server_address);
  return {address, web_tunnel.port.value_or(HTTPS_PORT)};
}

asio::awaitable<Result<std::shared_ptr<session::ClientSession>, ClientError>> connect_https_tunnel(
    asio::any_io_executor executor, HttpsTunnelAttempt attempt) {
  if (!config::web_tunnel_is_valid(attempt.web_tunnel)) {
    co_return unexpected(ClientError::invalid_configuration("HTTPS tunnel parameters rejected"));
  }
  if (auto valid = attempt.settings.validate(); !valid) co_return unexpected(valid.error());

  // One strand for the socket and both TLS layers, as for the direct transport.
  auto strand = make_task_strand(executor);
  const auto destination =
      https_tunnel_destination(attempt.web_tunnel, attempt.alternate_endpoint, attempt.server_address);
  auto socket = co_await connect_tcp(strand, destination, attempt.protector, attempt.settings.connect_timeout);
  if (!socket) co_return unexpected(socket.error());
  TlsStream outer(std::move(*socket), *attempt.outer_tls);
  auto outer_handshake =
      co_await tls_handshake(outer, attempt.server_name, attempt.settings.handshake_timeout, "HTTPS tunnel TLS");
  if (!outer_handshake) co_return unexpected(outer_handshake.error());

  auto upgrade = websocket_upgrade(outer, attempt.web_tunnel.path, attempt.server_name);
  auto upgraded = co_await with_timeout(std::move(upgrade), attempt.settings.handshake_timeout);
  if (!upgraded) co_return unexpected(ClientError::timeout("HTTPS tunnel upgrade"));
  if (!*upgraded) co_return unexpected(upgraded->error());

  if (auto valid = attempt.settings.validate(); !valid) co_return unexpected(valid.error());
  TlsStream inner(std::move(outer), *attempt.inner_tls);
  auto inner_handshake =
      co_await tls_handshake(inner, attempt.server_name, attempt.settings.handshake_timeout, "carried inner TLS");
  if (!inner_handshake) co_return unexpected(inner_handshake.error());
  co_return co_await session_over_tls(executor, std::move(inner), attempt.credentials, std::move(attempt.request),
                                     attempt.settings);
}

}  // namespace zav::transport
