#include "transport/tls_transport.h"

#include "common/task_strand.h"
#include "session/byte_stream.h"
#include "session/handshake.h"
#include "transport/tcp_connect.h"
#include "transport/tls_client.h"
#include "transport/tls_exporter.h"

namespace zav::transport {

using session::ClientError;
using session::TlsStream;

asio::awaitable<Result<std::shared_ptr<session::ClientSession>, ClientError>> session_over_tls(
    asio::any_io_executor executor, TlsStream stream, const session::Credentials& credentials,
    session::AuthV2Context request, session::TransportSettings settings) {
  if (auto checked = check_tls_session(stream.native_handle()); !checked) co_return unexpected(checked.error());

  transport::TlsExporter exporter(stream.native_handle());
  auto outcome = co_await session::authenticate_multipath(stream, exporter, credentials,
                                                          session::CAP_SESSION_GROUP_V1, request,
                                                          settings.auth_timeout, session::TRANSPORT_CLAIM_TLS);
  if (!outcome) co_return unexpected(outcome.error());

  auto halves = session::split_tls_stream(std::move(stream), [](TlsStream& tls) {
    boost::system::error_code ignored;
    tls.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
    tls.lowest_layer().close(ignored);
  });
  session::SessionOptions options;
  options.negotiated = *outcome;
  co_return session::ClientSession::create(executor, std::move(halves), settings, std::move(options));
}

asio::awaitable<Result<std::shared_ptr<session::ClientSession>, ClientError>> connect_tls(
    asio::any_io_executor executor, TlsAttempt attempt) {
  if (auto valid = attempt.settings.validate(); !valid) co_return unexpected(valid.error());

  // The socket and the TLS state live on one strand: a TLS stream allows one read and one write at
  // a time, and only from one thread. The session's frame reader and writer run there; its other
  // tasks and streams run in parallel on the executor.
  auto strand = make_task_strand(executor);
  auto socket = co_await connect_tcp(strand, attempt.server, attempt.protector, attempt.settings.connect_timeout);
  if (!socket) co_return unexpected(socket.error());
  TlsStream stream(std::move(*socket), *attempt.tls);
  if (auto handshake = co_await tls_handshake(stream, attempt.server_name, attempt.settings.handshake_timeout);
      !handshake) {
    co_return unexpected(handshake.error());
  }
  co_return co_await session_over_tls(executor, std::move(stream), attempt.credentials, std::move(attempt.request),
                                     attempt.settings);
}

}  // namespace zav::transport
