#include "transport/tls_client.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "session/crypto.h"

namespace zav::transport {

using session::ClientError;

namespace {

// A client context for TLS 1.3 only that offers exactly `alpn`.
Result<std::shared_ptr<asio::ssl::context>, ClientError> tls13_client_context(std::string_view alpn) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return unexpected(ClientError::tls_configuration(session::openssl_error("TLS 1.3 only")));
  }
  std::vector<unsigned char> protocols;
  protocols.push_back(static_cast<unsigned char>(alpn.size()));
  protocols.insert(protocols.end(), alpn.begin(), alpn.end());
  if (SSL_CTX_set_alpn_protos(native, protocols.data(), static_cast<unsigned>(protocols.size())) != 0) {
    return unexpected(ClientError::tls_configuration(session::openssl_error("ALPN")));
  }
  return context;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>, ClientError> build_tls_client_config(
    const std::vector<std::vector<std::uint8_t>>& trust_anchors, std::string_view alpn) {
  if (trust_anchors.empty()) {
    return unexpected(ClientError::invalid_configuration("TLS root certificate store must not be empty"));
  }
  auto context = tls13_client_context(alpn);
  if (!context) return context;
  SSL_CTX* native = (*context)->native_handle();
  // A fresh store holds only the configured anchors; the default paths are never loaded.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return unexpected(ClientError::tls_configuration(session::openssl_error("certificate store")));
  SSL_CTX_set_cert_store(native, store);
  for (const auto& der : trust_anchors) {
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    const bool added = certificate != nullptr && X509_STORE_add_cert(store, certificate) == 1;
    X509_free(certificate);
    if (!added) return unexpected(ClientError::tls_configuration(session::openssl_error("trust anchor")));
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return context;
}

Result<std::shared_ptr<asio::ssl::context>, ClientError> build_web_tunnel_outer_config() {
  auto context = tls13_client_context(HTTP11_ALPN);
  if (!context) return context;
  SSL_CTX* native = (*context)->native_handle();
  // What a common browser offers, as far as OpenSSL has it: the three TLS 1.3 suites in a browser's
  // order, X25519 before the NIST curves, ECDSA and RSA-PSS signatures first.
  constexpr const char* suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
  if (SSL_CTX_set_ciphersuites(native, suites) != 1 ||
      SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384") != 1 ||
      SSL_CTX_set1_sigalgs_list(native,
                                "ECDSA+SHA256:rsa_pss_rsae_sha256:RSA+SHA256:ECDSA+SHA384:rsa_pss_rsae_sha384:"
                                "RSA+SHA384:rsa_pss_rsae_sha512:RSA+SHA512") != 1) {
    return unexpected(ClientError::tls_configuration(session::openssl_error("browser-like TLS offer")));
  }
  // The carried connection authenticates the server; this one only has to reach it. OpenSSL still
  // checks the handshake signature against the presented certificate's key.
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  return context;
}

Result<void, ClientError> prepare_server_name(SSL* connection, const std::string& server_name) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(server_name, ec);
  const bool is_ip_literal = !ec;
  X509_VERIFY_PARAM* verify = SSL_get0_param(connection);
  X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool named = is_ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(verify, server_name.c_str()) == 1
                                   : X509_VERIFY_PARAM_set1_host(verify, server_name.c_str(), server_name.size()) == 1 &&
                                         SSL_set_tlsext_host_name(connection, server_name.c_str()) == 1;
  if (!named) {
    return unexpected(ClientError::tls_handshake(session::openssl_error("unusable TLS server name")));
  }
  return {};
}

Result<void, ClientError> check_tls_session(const SSL* connection, std::string_view alpn) {
  if (SSL_version(connection) < TLS1_3_VERSION) return unexpected(ClientError::tls13_required());
  const unsigned char* selected = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(connection, &selected, &length);
  if (selected == nullptr || std::string_view(reinterpret_cast<const char*>(selected), length) != alpn) {
    return unexpected(ClientError::alpn_required());
  }
  return {};
}

asio::awaitable<Result<void, session::ClientError>> tls_handshake(session::TlsStream& stream,
                                                                  const std::string& server_name,
                                                                  std::chrono::steady_clock::duration timeout,
                                                                  std::string timeout_label) {
  if (auto prepared = prepare_server_name(stream.native_handle(), server_name); !prepared) co_return prepared;
  auto outcome = co_await with_timeout(stream.handshake(asio::ssl::stream_base::client), timeout);
  if (!outcome) co_return unexpected(session::ClientError::timeout(std::move(timeout_label)));
  if (const boost::system::error_code ec = *outcome; ec) {
    co_return unexpected(session::ClientError::tls_handshake(ErrorSource::from_error_code(ec)));
  }
  co_return Result<void, session::ClientError>();
}

}  // namespace zav::transport
