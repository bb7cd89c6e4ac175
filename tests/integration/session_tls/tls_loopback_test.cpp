// The handshake over a real TLS 1.3 connection on loopback: an in-process OpenSSL server with a
// throwaway self-signed certificate, and a server-side check of the client's AUTH written here
// from the wire layout, independent of the client's payload builder.
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>

#include "common/byte_order.h"
#include "session/handshake.h"
#include "transport/tls_exporter.h"

namespace zav::session {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using protocol::Frame;
using protocol::FrameType;
using TlsStream = asio::ssl::stream<tcp::socket>;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

// A P-256 key and a self-signed certificate for "localhost", valid for one hour.
struct Identity {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key;
  std::unique_ptr<X509, CertDeleter> cert;

  static Identity make() {
    Identity identity;
    identity.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    identity.cert.reset(X509_new());
    X509* cert = identity.cert.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, identity.key.get());
    X509_sign(cert, identity.key.get(), EVP_sha256());
    return identity;
  }
};

const SessionId issued_session = [] {
  SessionId id;
  id.fill(0x5a);
  return id;
}();

// The server's view of a session-group AUTH: it rebuilds the context message from the fields on
// the wire and its own transcript and export, and checks the create MAC in constant time.
bool server_accepts_create_auth(std::span<const std::uint8_t> auth, const SecretArray<32>& token,
                                Capabilities selected, const ExportedKey& exported, const Sha256Digest& transcript) {
  if (auth.empty()) return false;
  const std::size_t n = auth[0];
  if (auth.size() != n + 83) return false;
  const auto token_id = auth.subspan(1, n);
  const auto request = auth.subspan(1 + n, 49);  // mode, group, expected, path (claim follows)
  const std::uint8_t claim = auth[50 + n];
  const auto mac = auth.subspan(51 + n, 32);
  if (request[0] != 0) return false;  // this server only accepts create requests

  std::vector<std::uint8_t> context{0x01};
  std::array<std::uint8_t, 8> selected_be;
  store_be64(selected_be.data(), selected);
  context.insert(context.end(), selected_be.begin(), selected_be.end());
  context.insert(context.end(), exported.bytes.begin(), exported.bytes.end());
  context.insert(context.end(), transcript.begin(), transcript.end());
  context.push_back(static_cast<std::uint8_t>(n));
  context.insert(context.end(), token_id.begin(), token_id.end());
  context.insert(context.end(), request.begin(), request.end());
  context.push_back(claim);
  auto expected = hmac_sha256(token.view(), {bytes_of("ZAV-VPN-AUTH-CREATE-v1"), context});
  return expected && CRYPTO_memcmp(expected->data(), mac.data(), mac.size()) == 0;
}

struct ServerResult {
  bool exporters_agree = false;
  bool accepted = false;
};

class TlsLoopback : public testing::Test {
 protected:
  TlsLoopback() : server_tls(asio::ssl::context::tls_server), client_tls(asio::ssl::context::tls_client) {
    identity = Identity::make();
    SSL_CTX_set_min_proto_version(server_tls.native_handle(), TLS1_3_VERSION);
    SSL_CTX_use_certificate(server_tls.native_handle(), identity.cert.get());
    SSL_CTX_use_PrivateKey(server_tls.native_handle(), identity.key.get());
    SSL_CTX_set_min_proto_version(client_tls.native_handle(), TLS1_3_VERSION);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client_tls.native_handle()), identity.cert.get());
    client_tls.set_verify_mode(asio::ssl::verify_peer);
    client_tls.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  }

  // One connection: the server side answers the handshake and judges the AUTH with `server_token`.
  asio::awaitable<void> serve(tcp::acceptor& acceptor, SecretArray<32> server_token, ServerResult& result) {
    auto [accept_ec, socket] = co_await acceptor.async_accept(as_tuple);
    EXPECT_FALSE(accept_ec);
    TlsStream stream(std::move(socket), server_tls);
    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple);
    EXPECT_FALSE(handshake_ec) << handshake_ec.message();
    transport::TlsExporter exporter(stream.native_handle());

    auto hello = co_await protocol::async_read_frame(stream);
    EXPECT_TRUE(hello);
    if (!hello) co_return;
    const Capabilities selected = CAP_SESSION_GROUP_V1;
    std::array<std::uint8_t, 32> nonce{};
    nonce.fill(0x77);
    auto server_hello = *Frame::make(FrameType::ServerHello, 0, 0, 0,
                                     protocol::PayloadBuffer(protocol::client_hello_payload(nonce, selected)));
    co_await protocol::async_write_frame(stream, server_hello);

    auto transcript = sha256({bytes_of("ZAV-VPN-v0.1 transcript"), hello->payload(), server_hello.payload()});
    auto exported = exporter.export_keying_material("EXPORTER-ZAV-VPN-v0.1", *transcript);
    EXPECT_TRUE(exported);
    auto auth = co_await protocol::async_read_frame(stream);
    EXPECT_TRUE(auth);
    if (!auth || !exported) co_return;
    result.accepted = server_accepts_create_auth(auth->payload(), server_token, selected, *exported, *transcript);
    auto reply = result.accepted
                     ? *Frame::make(FrameType::SessionCreated, 0, 0, 0, protocol::PayloadBuffer(issued_session))
                     : *Frame::make(FrameType::Error, 0, 0, 0,
                                    protocol::PayloadBuffer(protocol::public_code_payload(protocol::PublicErrorCode::AuthFailed)));
    co_await protocol::async_write_frame(stream, reply);

    // Both ends of the connection derive the same keying material for any context.
    const std::array<std::uint8_t, 5> probe_context = {1, 2, 3, 4, 5};
    auto server_side = exporter.export_keying_material("EXPORTER-ZAV-VPN-v0.1", probe_context);
    auto [read_ec, n] = co_await asio::async_read(stream, asio::buffer(peer_export.bytes), as_tuple);
    EXPECT_FALSE(read_ec);
    result.exporters_agree = server_side && server_side->bytes == peer_export.bytes;
  }

  Result<HandshakeOutcome, ClientError> run(SecretArray<32> server_token, ServerResult& server_result) {
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(context, serve(acceptor, server_token, server_result),
                   [](std::exception_ptr failure) { EXPECT_FALSE(failure); });

    std::optional<Result<HandshakeOutcome, ClientError>> outcome;
    auto client = [&]() -> asio::awaitable<void> {
      TlsStream stream(context, client_tls);
      SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
      auto [connect_ec] = co_await stream.next_layer().async_connect(acceptor.local_endpoint(), as_tuple);
      EXPECT_FALSE(connect_ec);
      auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, as_tuple);
      EXPECT_FALSE(handshake_ec) << handshake_ec.message();
      EXPECT_EQ(SSL_version(stream.native_handle()), TLS1_3_VERSION);
      transport::TlsExporter exporter(stream.native_handle());
      Credentials credentials{"user-7", client_token};
      const auto request = AuthV2Context::create(filled(0x31), filled(0x32), TRANSPORT_CLAIM_TLS);
      outcome = co_await authenticate_multipath(stream, exporter, credentials, 0, *request, 5s, TRANSPORT_CLAIM_TLS);

      const std::array<std::uint8_t, 5> probe_context = {1, 2, 3, 4, 5};
      auto client_side = exporter.export_keying_material("EXPORTER-ZAV-VPN-v0.1", probe_context);
      EXPECT_TRUE(client_side);
      if (client_side) co_await asio::async_write(stream, asio::buffer(client_side->bytes), as_tuple);
    };
    asio::co_spawn(context, client(), [](std::exception_ptr failure) { EXPECT_FALSE(failure); });
    context.run_for(30s);
    EXPECT_TRUE(outcome);
    return outcome ? std::move(*outcome) : unexpected(ClientError::session_closed());
  }

  static ObjectId16 filled(std::uint8_t value) {
    ObjectId16 id;
    id.fill(value);
    return id;
  }

  Identity identity;
  asio::ssl::context server_tls;
  asio::ssl::context client_tls;
  SecretArray<32> client_token = [] {
    SecretArray<32> token;
    for (std::size_t i = 0; i < 32; ++i) token.bytes[i] = static_cast<std::uint8_t>(0xc0 + i);
    return token;
  }();
  ExportedKey peer_export;
};

TEST_F(TlsLoopback, ServerAcceptsTheMacBoundToThisConnection) {
  ServerResult server;
  auto outcome = run(client_token, server);
  EXPECT_TRUE(server.accepted);
  EXPECT_TRUE(server.exporters_agree);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->session_id, issued_session);
  EXPECT_EQ(outcome->selected, CAP_SESSION_GROUP_V1);
}

TEST_F(TlsLoopback, ServerWithAnotherTokenRefuses) {
  ServerResult server;
  SecretArray<32> other_token = client_token;
  other_token.bytes[0] ^= 1;
  auto outcome = run(other_token, server);
  EXPECT_FALSE(server.accepted);
  EXPECT_TRUE(server.exporters_agree);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ClientErrorKind::AuthenticationFailed);
}

}  // namespace
}  // namespace zav::session
