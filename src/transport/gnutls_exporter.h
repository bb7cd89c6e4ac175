#pragma once
// The keying-material exporter of a GnuTLS session (the TLS 1.3 exporter, which for QUIC runs on
// the connection's exporter master secret). It borrows the session, which must outlive it.
#include <gnutls/gnutls.h>

#include "session/keying_material_exporter.h"

namespace zav::transport {

class GnutlsExporter final : public session::KeyingMaterialExporter {
 public:
  explicit GnutlsExporter(gnutls_session_t session) : session_(session) {}

  // Failure: QuicExporter.
  Result<session::ExportedKey, session::ClientError> export_keying_material(std::string_view label,
                                                                           session::ByteView context) const override;

 private:
  gnutls_session_t session_;
};

}  // namespace zav::transport
