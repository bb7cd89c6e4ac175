#include "transport/selection.h"

#include <boost/asio/this_coro.hpp>

#include "platform/status_output.h"
#include "session/crypto.h"
#include "session/transport_settings.h"
#include "transport/https_tunnel.h"
#include "transport/quic_transport.h"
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

namespace {

// Dropping the selection cancels the attempt in progress, which then fails like any other; the
// selection must end there rather than announce the next attempt.
bool dropped(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

asio::awaitable<Result<EstablishedPath, ClientError>> select_transport(asio::any_io_executor executor,
                                                                       SelectionInputs inputs) {
  const session::TransportSettings settings;

  platform::print_status("ATTEMPT_TLS");
  auto request = fresh_session_group_request(session::TRANSPORT_CLAIM_TLS);
  if (!request) co_return unexpected(request.error());
  if (!inputs.skip_direct_tls) {
    auto tls = build_tls_client_config(inputs.config.ca_certificates);
    if (!tls) co_return unexpected(tls.error());
    // A named argument: g++-12 mishandles temporaries built inside a co_await expression.
    TlsAttempt attempt{inputs.config.server_address, inputs.config.server_name, *tls, inputs.credentials,
                       *request, settings, inputs.protector};
    auto session = co_await connect_tls(executor, std::move(attempt));
    if (session) {
      platform::print_status("TRANSPORT_TLS");
      co_return EstablishedPath{std::move(*session), TransportKind::Tls};
    }
  }
  const auto after_tls = co_await asio::this_coro::cancellation_state;
  if (dropped(after_tls)) co_return unexpected(ClientError::session_closed());
  if (inputs.config.web_tunnel) {
    platform::print_status("ATTEMPT_HTTPS");
    auto https_request = fresh_session_group_request(session::TRANSPORT_CLAIM_TLS);
    if (!https_request) co_return unexpected(https_request.error());
    boost::system::error_code not_an_address;
    asio::ip::make_address(inputs.config.server_name, not_an_address);
    if (!not_an_address) {
      co_return unexpected(ClientError::invalid_configuration("HTTPS tunnel requires a DNS server name"));
    }
    auto inner_tls = build_tls_client_config(inputs.config.ca_certificates);
    if (!inner_tls) co_return unexpected(inner_tls.error());
    auto outer_tls = build_web_tunnel_outer_config();
    if (!outer_tls) co_return unexpected(outer_tls.error());
    HttpsTunnelAttempt attempt{*inputs.config.web_tunnel, inputs.alternate_https_endpoint,
                               inputs.config.server_address.address(), inputs.config.server_name,
                               *outer_tls, *inner_tls, inputs.credentials, *https_request, settings,
                               inputs.protector};
    auto session = co_await connect_https_tunnel(executor, std::move(attempt));
    if (session) {
      platform::print_status("TRANSPORT_HTTPS");
      co_return EstablishedPath{std::move(*session), TransportKind::Https};
    }
  }
  const auto after_https = co_await asio::this_coro::cancellation_state;
  if (dropped(after_https)) co_return unexpected(ClientError::session_closed());
  platform::print_status("ATTEMPT_QUIC");
  auto quic_request = fresh_session_group_request(session::TRANSPORT_CLAIM_QUIC);
  if (!quic_request) co_return unexpected(quic_request.error());
  auto quic_tls = build_quic_client_config(inputs.config.ca_certificates);
  if (!quic_tls) co_return unexpected(quic_tls.error());
  const asio::ip::udp::endpoint quic_server(inputs.config.server_address.address(),
                                            inputs.config.server_address.port());
  QuicAttempt attempt{quic_server, inputs.config.server_name, *quic_tls, inputs.credentials, *quic_request,
                      settings, inputs.protector};
  auto session = co_await connect_quic(executor, std::move(attempt));
  if (!session) co_return unexpected(session.error());
  platform::print_status("TRANSPORT_QUIC");
  co_return EstablishedPath{std::move(*session), TransportKind::Quic};
}

}  // namespace zav::transport
