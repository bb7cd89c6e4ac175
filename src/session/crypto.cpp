#include "session/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace zav::session {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

template <std::size_t N>
Result<std::array<std::uint8_t, N>, ErrorSource> digest(const EVP_MD* md, const char* name,
                                                        std::initializer_list<ByteView> pieces) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (ByteView piece : pieces) {
    ok = ok && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
  }
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == N;
  if (!ok) return unexpected(openssl_error(std::string(name) + " failed"));
  return out;
}

// Fetching an algorithm searches the providers, so the HMAC implementation is fetched once.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

Result<Sha256Digest, ErrorSource> sha256(std::initializer_list<ByteView> pieces) {
  return digest<32>(EVP_sha256(), "SHA-256", pieces);
}

Result<Sha1Digest, ErrorSource> sha1(std::initializer_list<ByteView> pieces) {
  return digest<20>(EVP_sha1(), "SHA-1", pieces);
}

Result<Sha256Digest, ErrorSource> hmac_sha256(ByteView key, std::initializer_list<ByteView> pieces) {
  EVP_MAC* algorithm = hmac_algorithm();
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(algorithm ? EVP_MAC_CTX_new(algorithm) : nullptr);
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses an empty key through a null pointer; any non-null pointer with length 0 works.
  static const std::uint8_t empty_key = 0;
  bool ok = ctx && EVP_MAC_init(ctx.get(), key.empty() ? &empty_key : key.data(), key.size(), params) == 1;
  for (ByteView piece : pieces) {
    ok = ok && EVP_MAC_update(ctx.get(), piece.data(), piece.size()) == 1;
  }
  Sha256Digest out{};
  std::size_t length = 0;
  ok = ok && EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) == 1 && length == out.size();
  if (!ok) return unexpected(openssl_error("HMAC-SHA256 failed"));
  return out;
}

Result<void, ClientError> secure_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      ERR_clear_error();
      return unexpected(ClientError::random_generation());
    }
    out = out.subspan(chunk);
  }
  return {};
}

ErrorSource openssl_error(std::string what) {
  std::optional<ErrorSource> reasons;
  std::string joined;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!joined.empty()) joined += "; ";
    joined += text;
  }
  if (!joined.empty()) reasons.emplace(std::move(joined));
  return ErrorSource(std::move(what), reasons);
}

}  // namespace zav::session
