#include "transport/gnutls_exporter.h"

#include "transport/quic_library.h"

namespace zav::transport {

using session::ByteView;
using session::ClientError;
using session::ExportedKey;

Result<ExportedKey, ClientError> GnutlsExporter::export_keying_material(std::string_view label,
                                                                        ByteView context) const {
  ExportedKey key;
  const int exported =
      quic().gnutls_prf_rfc5705(session_, label.size(), label.data(), context.size(),
                         reinterpret_cast<const char*>(context.data()), key.bytes.size(),
                         reinterpret_cast<char*>(key.bytes.data()));
  if (exported != GNUTLS_E_SUCCESS) return unexpected(ClientError::quic_exporter());
  return key;
}

}  // namespace zav::transport
