/*
 * Judges one AUTH payload by checking its layout first, then the request fields, then the token
 * ID, and the MAC last. Each stage relies on the one before: the fields are sliced only after the
 * exact length is confirmed, and the rebuild needs both the credentials found and the fields read.
 * The function keeps no state between calls.
 */
#include "testserver/server_auth.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace zav::testserver {
namespace {

constexpr std::size_t SINGLE_PATH_FIXED_LEN = 1 + protocol::AUTH_MAC_LEN;     // N + 33
// The 50 bytes are the request fields: one for the mode, three 16-byte IDs and one for the
// transport claim. With an 8-byte token ID the payload is 8 + 83 = 91 bytes, against 8 + 33 = 41
// in the single-path form.
constexpr std::size_t SESSION_GROUP_FIXED_LEN = 1 + 50 + protocol::AUTH_MAC_LEN;  // N + 83

AuthCheck malformed(std::string reason) {
  return {AuthVerdict::Malformed, std::move(reason)};
}

}  // namespace

AuthCheck verify_auth(session::ByteView payload, Capabilities selected, const session::ExportedKey& exported,
                      const session::Sha256Digest& transcript, const CredentialStore& credentials,
                      std::uint8_t listener_claim) {
  const bool session_groups = (selected & session::CAP_SESSION_GROUP_V1) != 0;
  if (payload.empty()) return malformed("AUTH payload is empty");
  const std::size_t n = payload[0];
  if (n < 1 || n > protocol::MAX_TOKEN_ID_LEN) return malformed("AUTH token ID length outside 1..=64");
  const std::size_t expected_len = n + (session_groups ? SESSION_GROUP_FIXED_LEN : SINGLE_PATH_FIXED_LEN);
  // An exact match rejects trailing bytes as well as short input, and makes the token ID read and
  // the 50-byte subspan below stay within the payload.
  if (payload.size() != expected_len) {
    return malformed("AUTH payload has " + std::to_string(payload.size()) + " bytes, expected " +
                     std::to_string(expected_len) + (session_groups ? " (session-group form)" : " (single-path form)"));
  }
  const std::string token_id(reinterpret_cast<const char*>(payload.data() + 1), n);

  session::AuthV2Context request;
  if (session_groups) {
    const auto fields = payload.subspan(1 + n, 50);
    request.mode = fields[0];
    std::copy_n(fields.begin() + 1, 16, request.session_group_id.begin());
    std::copy_n(fields.begin() + 17, 16, request.expected_session_id.begin());
    std::copy_n(fields.begin() + 33, 16, request.path_id.begin());
    request.transport_claim = fields[49];
    // Runs before the credential lookup, so a bad request is Malformed whether or not the token ID
    // is known.
    if (auto valid = session::validate_auth_v2_context(request); !valid) {
      return malformed(std::string(valid.error().text()));
    }
    if (request.transport_claim != listener_claim) {
      return malformed("AUTH v2 transport claim " + std::to_string(request.transport_claim) +
                           " does not match this listener");
    }
  }

  const session::Credentials* known = credentials.find(token_id);
  if (known == nullptr) return {AuthVerdict::Refused, "unknown token ID"};
  auto expected = session::build_auth_payload(*known, selected, exported, transcript,
                                              session_groups ? &request : nullptr);
  if (!expected) return malformed("cannot recompute AUTH: " + expected.error().full_message());
  // The size test must come first, because CRYPTO_memcmp reads payload.size() bytes from both
  // buffers.
  const bool match = expected->size() == payload.size() &&
                     CRYPTO_memcmp(expected->data(), payload.data(), payload.size()) == 0;
  if (!match) return {AuthVerdict::Refused, "AUTH MAC does not verify"};
  // Tested only after the MAC matches, so a client without the right token gets Refused even when
  // it asks to attach.
  if (session_groups && request.is_attach()) {
    return {AuthVerdict::AttachRefused, "attach request for an unknown session group"};
  }
  return {AuthVerdict::Created, "authenticated"};
}

}  // namespace zav::testserver
