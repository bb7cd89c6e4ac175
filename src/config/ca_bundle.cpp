#include "config/ca_bundle.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "common/base64.h"

namespace zav::config {
namespace {

constexpr std::size_t MAX_CA_TEXT = 65536;
constexpr std::size_t MAX_CA_PEM = 32768;
constexpr std::size_t MAX_CA_CERTIFICATES = 8;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// One DER certificate that OpenSSL parses completely, whose public key it can read, and that a
// certificate store takes as a trusted certificate.
bool is_trust_anchor(const std::vector<std::uint8_t>& der, X509_STORE* store) {
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509, X509Deleter> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!certificate || cursor != der.data() + der.size()) return false;
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());
  if (key == nullptr) return false;
  return X509_STORE_add_cert(store, certificate.get()) == 1;
}

}  // namespace

std::optional<std::vector<std::vector<std::uint8_t>>> read_ca_bundle(std::string_view text) {
  if (text.size() > MAX_CA_TEXT) return std::nullopt;
  auto pem = base64_decode(text, Base64Alphabet::Standard, Base64Padding::Required);
  if (!pem || pem->empty() || pem->size() > MAX_CA_PEM) return std::nullopt;

  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  if (!bio || !store) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> certificates;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long reason = ERR_GET_REASON(ERR_peek_last_error());
      ERR_clear_error();
      // The loop ends cleanly only when no further block starts.
      if (reason != PEM_R_NO_START_LINE) return std::nullopt;
      break;
    }
    const bool is_certificate = std::string_view(name) == "CERTIFICATE" && header != nullptr && header[0] == '\0';
    std::vector<std::uint8_t> der(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!is_certificate || certificates.size() == MAX_CA_CERTIFICATES || !is_trust_anchor(der, store.get())) {
      return std::nullopt;
    }
    certificates.push_back(std::move(der));
  }
  if (certificates.empty()) return std::nullopt;
  return certificates;
}

}  // namespace zav::config
