// The certificates of TLS inside QUIC, built once and shared by connections.
#include <gnutls/x509.h>

#include "transport/quic_connection_state.h"

namespace zav::transport {

// Builds GnuTLS certificate credentials for either end of a connection: a client's hold DER trust
// anchors, a server's a PEM certificate and key. Both factories load the library first, because
// every later call goes through quic(), then allocate a handle and fill it. The handle is freed
// with the last shared_ptr to it.
Result<std::shared_ptr<QuicCredentials>, ErrorSource> QuicCredentials::client(
    const std::vector<std::vector<std::uint8_t>>& anchors) {
  if (auto loaded = load_quic_library(); !loaded) return unexpected(loaded.error());
  gnutls_certificate_credentials_t credentials = nullptr;
  if (const int rv = quic().gnutls_certificate_allocate_credentials(&credentials); rv != 0) {
    return unexpected(gnutls_failure("TLS credentials", rv));
  }
  // Ownership passes here, before the loop, so a rejected anchor's early return still frees the
  // handle.
  std::shared_ptr<QuicCredentials> owned(new QuicCredentials(credentials));
  for (const auto& anchor : anchors) {
    const gnutls_datum_t der{const_cast<unsigned char*>(anchor.data()), static_cast<unsigned>(anchor.size())};
    // Success returns the number of certificates added, so only negative values are errors. With
    // no anchors the trust list stays empty.
    if (const int rv = quic().gnutls_certificate_set_x509_trust_mem(credentials, &der, GNUTLS_X509_FMT_DER); rv < 0) {
      return unexpected(gnutls_failure("trust anchor", rv));
    }
  }
  return owned;
}

Result<std::shared_ptr<QuicCredentials>, ErrorSource> QuicCredentials::server(const std::string& certificate_file,
                                                                             const std::string& key_file) {
  if (auto loaded = load_quic_library(); !loaded) return unexpected(loaded.error());
  gnutls_certificate_credentials_t credentials = nullptr;
  if (const int rv = quic().gnutls_certificate_allocate_credentials(&credentials); rv != 0) {
    return unexpected(gnutls_failure("TLS credentials", rv));
  }
  std::shared_ptr<QuicCredentials> owned(new QuicCredentials(credentials));
  // Zero means success here, unlike the trust call's count.
  if (const int rv = quic().gnutls_certificate_set_x509_key_file(credentials, certificate_file.c_str(), key_file.c_str(),
                                                          GNUTLS_X509_FMT_PEM);
      rv != 0) {
    return unexpected(gnutls_failure("QUIC certificate " + certificate_file, rv));
  }
  return owned;
}

// A connection state's destructor deinitialises its session before releasing its credentials,
// which GnuTLS sessions reference without copying.
QuicCredentials::~QuicCredentials() {
  quic().gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(native_));
}

}  // namespace zav::transport
