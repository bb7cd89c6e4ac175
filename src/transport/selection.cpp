#include "transport/selection.h"

#include "common/status_output.h"
#include "session/crypto.h"
#include "session/transport_settings.h"
#include "transport/tls_client.h"
#include "transport/tls_transport.h"

namespace zav::transport {

using session::ClientError;

Result<session::AuthV2Context, ClientError> fresh_session_group_request(std::uint8_t transport_claim) {
  session::ObjectId16 group_id{};
  session::ObjectId16 path_id{};
  if (!session::secure_random(group_id) || !session::secure_random(path_id)) {
    return unexpected(ClientError::invalid_configuration("random source failed"));
  }
  return session::AuthV2Context::create(group_id, path_id, transport_claim);
}

asio::awaitable<Result<EstablishedPath, ClientError>> select_transport(asio::any_io_executor executor,
                                                                       SelectionInputs inputs) {
  const session::TransportSettings settings;

  print_status("ATTEMPT_TLS");
  auto request = fresh_session_group_request(session::TRANSPORT_CLAIM_TLS);
  if (!request) co_return unexpected(request.error());
  std::optional<ClientError> last_failure;
  if (!inputs.skip_direct_tls) {
    auto tls = build_tls_client_config(inputs.config.ca_certificates);
    if (!tls) co_return unexpected(tls.error());
    // A named argument: g++-12 mishandles temporaries built inside a co_await expression.
    TlsAttempt attempt{inputs.config.server_address, inputs.config.server_name, *tls, inputs.credentials,
                       *request, settings, inputs.protector};
    auto session = co_await connect_tls(executor, std::move(attempt));
    if (session) {
      print_status("TRANSPORT_TLS");
      co_return EstablishedPath{std::move(*session), TransportKind::Tls};
    }
    last_failure = session.error();
  }
  // The HTTPS tunnel and QUIC attempts are not built yet: the selection ends with the error of the
  // last transport it tried.
  if (!last_failure) last_failure = ClientError::invalid_configuration("no transport could be attempted");
  co_return unexpected(std::move(*last_failure));
}

}  // namespace zav::transport
