#include "testserver/server_auth.h"

#include <openssl/crypto.h>


namespace zav::testserver {
namespace {

AuthCheck malformed(std::string reason) {
  return {AuthVerdict::Malformed, std::move(reason)};
}

}  // namespace

AuthCheck verify_auth(session::ByteView payload, Capabilities selected, const session::ExportedKey& exported,
                      const session::Sha256Digest& transcript, const CredentialStore& credentials,
                      std::uint8_t listener_claim) {
  const bool session_groups = (selected & session::CAP_SESSION_GROUP_V1) != 0;
  const auto auth = protocol::parse_auth_payload(payload, session_groups);
  if (!auth) return malformed(auth.error().message());
  const std::string token_id(reinterpret_cast<const char*>(auth->token_id.data()), auth->token_id.size());

  session::AuthV2Context request;
  if (auth->session_group) {
    const auto& fields = *auth->session_group;
    request.mode = fields.mode;
    request.session_group_id = fields.session_group_id;
    request.expected_session_id = fields.expected_session_id;
    request.path_id = fields.path_id;
    request.transport_claim = fields.transport_claim;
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
  const bool match = expected->size() == payload.size() &&
                     CRYPTO_memcmp(expected->data(), payload.data(), payload.size()) == 0;
  if (!match) return {AuthVerdict::Refused, "AUTH MAC does not verify"};
  if (session_groups && request.is_attach()) {
    return {AuthVerdict::AttachRefused, "attach request for an unknown session group"};
  }
  return {AuthVerdict::Created, "authenticated"};
}

}  // namespace zav::testserver
