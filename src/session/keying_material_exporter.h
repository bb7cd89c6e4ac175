#pragma once
// The keying-material exporter of the TLS connection under a session (RFC 8446 section 7.5). The
// handshake binds its MAC to the connection through it; the TLS-based transports use the OpenSSL
// implementation in transport/tls_exporter.h, QUIC the GnuTLS one in transport/gnutls_exporter.h.
#include <cstddef>
#include <string_view>

#include "common/result.h"
#include "session/client_error.h"
#include "session/crypto.h"

namespace zav::session {

inline constexpr std::size_t EXPORTED_KEY_LEN = 32;
using ExportedKey = SecretArray<EXPORTED_KEY_LEN>;

class KeyingMaterialExporter {
 public:
  virtual ~KeyingMaterialExporter() = default;

  // 32 bytes for `label` with `context`; TlsExporter (TLS-based transports) or QuicExporter
  // (QUIC) on failure.
  virtual Result<ExportedKey, ClientError> export_keying_material(std::string_view label,
                                                                  ByteView context) const = 0;
};

}  // namespace zav::session
