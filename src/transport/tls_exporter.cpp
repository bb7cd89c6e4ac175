#include "transport/tls_exporter.h"

#include <openssl/err.h>

namespace zav::transport {

using session::ByteView;
using session::ClientError;
using session::ExportedKey;

Result<ExportedKey, ClientError> TlsExporter::export_keying_material(std::string_view label,
                                                                     ByteView context) const {
  ExportedKey key;
  ERR_clear_error();
  const int exported = SSL_export_keying_material(connection_, key.bytes.data(), key.bytes.size(), label.data(),
                                                  label.size(), context.data(), context.size(), 1);
  if (exported != 1) return unexpected(ClientError::tls_exporter(session::openssl_error("keying material export failed")));
  return key;
}

}  // namespace zav::transport
