#pragma once
// The server's half of the handshake checks, without I/O: which capabilities to select, and the
// verdict on an AUTH payload. The server recomputes the AUTH payload the client must have sent
// (with the client library's own builder, from the claimed token ID's token and the request fields
// on the wire) and compares it in constant time.
#include <string>

#include "session/auth.h"
#include "testserver/credentials.h"

namespace zav::testserver {

using session::Capabilities;

// The selection is what the client offered and the server is configured for.
inline Capabilities select_capabilities(Capabilities offered, Capabilities configured) {
  return offered & configured;
}

enum class AuthVerdict {
  Created,         // a valid create (or single-path) AUTH: answer SESSION_CREATED
  AttachRefused,   // a valid attach AUTH: there are no session groups to join here
  Refused,         // unknown token ID or wrong MAC: ERROR AuthFailed
  Malformed,       // the payload breaks the layout or the request rules: ERROR ProtocolError
};

struct AuthCheck {
  AuthVerdict verdict;
  std::string reason;  // for the log; never holds a token ID, a token or a MAC
};

// Judges an AUTH payload for the selected capabilities, the transcript hash T and the exported key
// material E of this connection. `listener_claim` is the transport claim this listener serves.
AuthCheck verify_auth(session::ByteView payload, Capabilities selected, const session::ExportedKey& exported,
                      const session::Sha256Digest& transcript, const CredentialStore& credentials,
                      std::uint8_t listener_claim);

}  // namespace zav::testserver
