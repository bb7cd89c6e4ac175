/*
 * Makes one client connection attempt over QUIC and turns it into a session. connect_quic checks
 * the settings, then runs the attempt on a strand of its own, where the steps follow strictly:
 * socket, handshake, ALPN check, stream, authentication, optional native data plane, session. Each
 * step starts only after the one before succeeded, and a failure returns at once as a ClientError.
 * From the moment a connection exists a guard object owns the duty to close it, and that duty
 * passes to the session's teardown only at the end.
 */
#include "transport/quic_transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "common/async.h"
#include "common/task_strand.h"
#include "session/byte_stream.h"
#include "session/handshake.h"
#include "transport/quic_native_link.h"

namespace zav::transport {

using session::ClientError;
using SessionResult = Result<std::shared_ptr<session::ClientSession>, ClientError>;

Result<std::shared_ptr<QuicCredentials>, ClientError> build_quic_client_config(
    const std::vector<std::vector<std::uint8_t>>& trust_anchors) {
  // An empty list is refused here with its own configuration error, before any credentials are
  // built.
  if (trust_anchors.empty()) {
    return unexpected(ClientError::invalid_configuration("QUIC root certificate store must not be empty"));
  }
  auto credentials = QuicCredentials::client(trust_anchors);
  if (!credentials) return unexpected(ClientError::quic_configuration(credentials.error()));
  return std::move(*credentials);
}

Result<void, ClientError> check_quic_alpn(std::string_view negotiated) {
  if (!quic_alpn_accepted(negotiated)) return unexpected(ClientError::alpn_required());
  return {};
}

namespace {

// Closes the attempt's connection (and with it the endpoint) unless the session took it over.
class AttemptConnection {
 public:
  explicit AttemptConnection(std::shared_ptr<QuicConnection> connection) : connection_(std::move(connection)) {}
  // A destructor cannot await, so the close is posted. After release() the pointer is empty and
  // nothing is closed.
  ~AttemptConnection() {
    if (connection_) connection_->post_close(0, "ZAV attempt failed");
  }
  // Two guards copied from each other would both close the connection, even after one of them was
  // released.
  AttemptConnection(const AttemptConnection&) = delete;
  AttemptConnection& operator=(const AttemptConnection&) = delete;
  QuicConnection& operator*() const { return *connection_; }
  QuicConnection* operator->() const { return connection_.get(); }
  // Leaves the guard empty, so * and -> must not be used on it afterwards.
  std::shared_ptr<QuicConnection> release() { return std::move(connection_); }

 private:
  std::shared_ptr<QuicConnection> connection_;
};

Result<asio::ip::udp::socket, ClientError> open_protected_socket(const asio::any_io_executor& strand,
                                                                 const asio::ip::udp::endpoint& server,
                                                                 const platform::SocketProtector& protector) {
  asio::ip::udp::socket socket(strand);
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  if (!ec && server.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
  // The wildcard address has to be of the server's family, or the bind would fail on a socket
  // opened for the other one. Port 0 lets the system choose a free port.
  const auto unspecified = server.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                    : asio::ip::address(asio::ip::address_v4::any());
  if (!ec) socket.bind(asio::ip::udp::endpoint(unspecified, 0), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return unexpected(ClientError::quic_endpoint(ErrorSource::from_error_code(ec)));
  // Before the first packet leaves.
  if (auto pinned = protector.protect(socket.native_handle()); !pinned) {
    return unexpected(ClientError::socket_protection(ErrorSource::from_error_code(pinned.error())));
  }
  // Connected, so that only the server's datagrams arrive and a port without a listener shows as
  // a refusal rather than as silence until the handshake time-out.
  socket.connect(server, ec);
  if (ec) return unexpected(ClientError::quic_endpoint(ErrorSource::from_error_code(ec)));
  return socket;
}

// The QUIC-native data plane when the server selected native streams or DATAGRAMs; none otherwise.
Result<std::shared_ptr<session::QuicNativePlane>, ClientError> create_native_plane(
    const std::shared_ptr<QuicConnection>& connection, session::Capabilities selected,
    const session::QuicNativeConfig& config) {
  // A null plane is a success, not an error: with neither bit selected the mask gives 0 and the
  // session runs without one. Callers have to check the result first and the pointer second.
  if ((selected & (session::CAP_QUIC_NATIVE_STREAMS_V1 | session::CAP_QUIC_DATAGRAM_V1)) == 0) return nullptr;
  // Applies to DATAGRAMs only; a selection of native streams alone passes without asking what the
  // peer accepts.
  if ((selected & session::CAP_QUIC_DATAGRAM_V1) != 0 && !connection->peer_accepts_datagrams()) {
    return unexpected(ClientError::invalid_handshake(
        "CAP_QUIC_DATAGRAM_V1 selected without QUIC DATAGRAM transport support"));
  }
  auto plane = session::QuicNativePlane::create(std::make_shared<QuicNativeLink>(connection), config, selected,
                                                session::QuicRole::Client);
  if (!plane) {
    return unexpected(ClientError::invalid_handshake("authenticated QUIC-native data plane could not be initialized"));
  }
  return std::move(*plane);
}

// The attempt itself, on the connection's strand: the QUIC library runs only there.
asio::awaitable<SessionResult> attempt_on_strand(asio::any_io_executor executor, asio::any_io_executor strand,
                                                 QuicAttempt attempt) {
  auto socket = open_protected_socket(strand, attempt.server, attempt.protector);
  if (!socket) co_return unexpected(socket.error());

  QuicClientTls tls{attempt.tls, attempt.server_name};
  auto started = QuicConnection::connect(std::move(*socket), attempt.server, tls);
  if (!started) co_return unexpected(ClientError::quic_connect(started.error()));
  // From here on each early co_return closes the connection through this guard.
  AttemptConnection connection(std::move(*started));

  const auto handshake_limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(attempt.settings.handshake_timeout);
  // Two results are nested: an empty outer one means the limit passed, and an error in the inner
  // one is the connection's own. They lead to different ClientErrors.
  auto handshake = co_await with_timeout(connection->handshake(), handshake_limit);
  if (!handshake) co_return unexpected(ClientError::timeout("QUIC handshake"));
  if (!*handshake) co_return unexpected(ClientError::quic_connection(handshake->error()));

  if (auto alpn = check_quic_alpn(connection->negotiated_alpn()); !alpn) co_return unexpected(alpn.error());

  // Opening the stream and authenticating are each given auth_timeout in full. With a setting of
  // 10 seconds, the two steps together may be allowed 20.
  const auto auth_limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(attempt.settings.auth_timeout);
  auto opened = co_await with_timeout(connection->open_stream(), auth_limit);
  if (!opened) co_return unexpected(ClientError::timeout("QUIC ZAV stream open"));
  if (!*opened) co_return unexpected(ClientError::quic_connection(opened->error()));

  QuicStream stream(connection.release(), **opened);
  // The first guard was emptied by release(), so a second one takes a share from the stream and
  // covers authentication and the creation of the plane.
  AttemptConnection guard(stream.shared_connection());
  auto outcome = co_await session::authenticate_multipath(stream, stream.connection().exporter(), attempt.credentials,
                                                          attempt.offered, attempt.request,
                                                          attempt.settings.auth_timeout, session::TRANSPORT_CLAIM_QUIC);
  if (!outcome) co_return unexpected(outcome.error());
  // Settings given for this attempt win; without them the native configuration is derived from the
  // general settings.
  auto plane = create_native_plane(stream.shared_connection(), outcome->selected,
                                   attempt.native.value_or(session::QuicNativeConfig::from_settings(attempt.settings)));
  if (!plane) co_return unexpected(plane.error());

  // Nothing below returns an error, so the guard can let go. The pointer it returns is discarded,
  // which drops one share without closing; the stream still holds another.
  guard.release();
  // The teardown only starts the close. The completion handler keeps a share of the connection,
  // because the close coroutine works on it after the stream may be gone, and it ignores an
  // exception since no one is left to receive it.
  auto halves = session::split_byte_stream(std::move(stream), [](QuicStream& quic) {
    // The single teardown of the path: the connection, then the endpoint.
    asio::co_spawn(quic.get_executor(),
                   quic.connection().close(0, std::string(QUIC_PATH_SHUTDOWN_REASON), QUIC_SHUTDOWN_GRACE),
                   [keep = quic.shared_connection()](std::exception_ptr) {});
  });
  // The session itself is created with the caller's executor, so it has to be told which strand
  // the stream's halves belong to.
  halves.strand = strand;
  session::SessionOptions options;
  options.negotiated = *outcome;
  // May be null, when neither native capability was selected.
  options.quic_plane = std::move(*plane);
  co_return session::ClientSession::create(executor, std::move(halves), attempt.settings, std::move(options));
}

}  // namespace

asio::awaitable<SessionResult> connect_quic(asio::any_io_executor executor, QuicAttempt attempt) {
  // Bad settings are reported before a strand or a socket exists.
  if (auto valid = attempt.settings.validate(); !valid) co_return unexpected(valid.error());
  auto strand = make_task_strand(executor);
  // A dropped selection reaches the attempt as a token raced on the attempt's own strand.
  auto outcome = co_await run_on(strand, attempt_on_strand(executor, strand, std::move(attempt)), StopToken());
  // An empty outcome holds no result from the attempt, so the caller gets session_closed. An error
  // of the attempt itself lies one layer further in and is returned unchanged below.
  if (!outcome) co_return unexpected(ClientError::session_closed());
  co_return std::move(*outcome);
}

}  // namespace zav::transport
