#pragma once
// The hash, MAC and random primitives of the handshake and transports, over OpenSSL. Inputs are
// lists of byte pieces so callers never concatenate (and copy) secrets just to hash them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"
#include "common/secure_wipe.h"
#include "session/client_error.h"

namespace zav::session {

using ByteView = std::span<const std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A fixed-size secret (a key, exported keying material) that is wiped when it goes away.
template <std::size_t N>
struct SecretArray {
  std::array<std::uint8_t, N> bytes{};

  SecretArray() = default;
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_wipe(bytes.data(), bytes.size()); }

  ByteView view() const { return bytes; }
};

// The failures below happen only when OpenSSL cannot allocate or has no provider for the
// algorithm; the error carries OpenSSL's own reason as its cause.
Result<Sha256Digest, ErrorSource> sha256(std::initializer_list<ByteView> pieces);
Result<Sha1Digest, ErrorSource> sha1(std::initializer_list<ByteView> pieces);
Result<Sha256Digest, ErrorSource> hmac_sha256(ByteView key, std::initializer_list<ByteView> pieces);

// Fills `out` from the operating system's secure random source; RandomGeneration on failure.
[[nodiscard]] Result<void, ClientError> secure_random(std::span<std::uint8_t> out);

// `what` with the reasons queued by OpenSSL on this thread as its cause (the queue is emptied).
ErrorSource openssl_error(std::string what);

}  // namespace zav::session
