#pragma once
// The keying-material exporter of an OpenSSL TLS connection, e.g. the native handle of a
// TlsStream. It borrows the connection, which must outlive it.
#include <openssl/ssl.h>

#include "session/keying_material_exporter.h"

namespace zav::transport {

class TlsExporter final : public session::KeyingMaterialExporter {
 public:
  explicit TlsExporter(SSL* connection) : connection_(connection) {}

  // Always exports with the context (an empty context differs from none in TLS 1.2 and is kept
  // distinct here too). Failure: TlsExporter with OpenSSL's reason as the cause.
  Result<session::ExportedKey, session::ClientError> export_keying_material(std::string_view label,
                                                                           session::ByteView context) const override;

 private:
  SSL* connection_;
};

}  // namespace zav::transport
