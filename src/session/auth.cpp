#include "session/auth.h"

#include <algorithm>

#include "common/byte_order.h"

namespace zav::session {
namespace {

bool all_zero(const ObjectId16& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t byte) { return byte == 0; });
}

ClientError not_canonical() { return ClientError::invalid_configuration("AUTH v2 context is not canonical"); }

// SHA-256 and HMAC fail only when OpenSSL itself is unusable, which is a TLS library fault.
ClientError crypto_failure(ErrorSource cause) { return ClientError::tls_configuration(std::move(cause)); }

ClientError token_id_length_error() {
  return ClientError::invalid_credentials("token ID length must be within 1..=64 bytes");
}

Result<void, ClientError> check_token_id(const Credentials& credentials) {
  if (credentials.token_id.empty() || credentials.token_id.size() > protocol::MAX_TOKEN_ID_LEN) {
    return unexpected(token_id_length_error());
  }
  return {};
}

// Appends bytes to a buffer that was reserved at its final size.
class ByteBuilder {
 public:
  explicit ByteBuilder(std::size_t size) { bytes_.reserve(size); }
  ByteBuilder& put(ByteView piece) {
    bytes_.insert(bytes_.end(), piece.begin(), piece.end());
    return *this;
  }
  ByteBuilder& put(std::uint8_t byte) {
    bytes_.push_back(byte);
    return *this;
  }
  ByteBuilder& put_be64(std::uint64_t value) {
    std::array<std::uint8_t, 8> be;
    store_be64(be.data(), value);
    return put(be);
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

Result<std::vector<std::uint8_t>, ClientError> auth_payload_or_error(
    Result<std::vector<std::uint8_t>, protocol::InvalidTokenIdLength> payload) {
  if (!payload) return unexpected(token_id_length_error());
  return std::move(*payload);
}

Result<std::vector<std::uint8_t>, ClientError> single_path_auth(const Credentials& credentials,
                                                                const ExportedKey& exported,
                                                                const Sha256Digest& transcript) {
  auto mac = hmac_sha256(credentials.token.view(), {exported.view(), transcript});
  if (!mac) return unexpected(crypto_failure(std::move(mac.error())));
  return auth_payload_or_error(protocol::auth_payload(bytes_of(credentials.token_id), *mac));
}

// The create MAC is keyed with the token; the attach MAC with K (derive_attach_key), which ties it
// to the session being joined.
Result<Sha256Digest, ClientError> keyed_mac(ByteView key, std::string_view prefix, ByteView context) {
  auto mac = hmac_sha256(key, {bytes_of(prefix), context});
  if (!mac) return unexpected(crypto_failure(std::move(mac.error())));
  return *mac;
}

Result<Sha256Digest, ClientError> session_group_mac(const Credentials& credentials, const AuthV2Context& request,
                                                    ByteView context) {
  if (!request.is_attach()) return keyed_mac(credentials.token.view(), CREATE_MAC_PREFIX, context);
  auto key = derive_attach_key(credentials, request);
  if (!key) return unexpected(std::move(key.error()));
  return keyed_mac(key->view(), ATTACH_MAC_PREFIX, context);
}

Result<std::vector<std::uint8_t>, ClientError> session_group_auth(const Credentials& credentials,
                                                                  Capabilities selected,
                                                                  const ExportedKey& exported,
                                                                  const Sha256Digest& transcript,
                                                                  const AuthV2Context& request) {
  const auto token_id = bytes_of(credentials.token_id);
  // The context message M; it holds the exported key material, so it is wiped after use.
  std::vector<std::uint8_t> context = ByteBuilder(token_id.size() + 124)
                                          .put(0x01)
                                          .put_be64(selected)
                                          .put(exported.view())
                                          .put(transcript)
                                          .put(static_cast<std::uint8_t>(token_id.size()))
                                          .put(token_id)
                                          .put(request.mode)
                                          .put(request.session_group_id)
                                          .put(request.expected_session_id)
                                          .put(request.path_id)
                                          .put(request.transport_claim)
                                          .take();
  auto mac = session_group_mac(credentials, request, context);
  secure_wipe(context);
  if (!mac) return unexpected(std::move(mac.error()));
  const protocol::AuthSessionGroupFields fields{request.mode, request.session_group_id, request.expected_session_id,
                                               request.path_id, request.transport_claim};
  return auth_payload_or_error(protocol::auth_payload(token_id, fields, *mac));
}

Result<protocol::Frame, ClientError> control_frame(protocol::FrameType type, std::span<const std::uint8_t> payload) {
  auto frame = protocol::Frame::make_with_copy(type, 0, 0, 0, payload);
  if (!frame) return unexpected(ClientError::protocol(std::move(frame.error())));
  return std::move(*frame);
}

}  // namespace

Result<AuthV2Context, ClientError> AuthV2Context::create(const ObjectId16& session_group_id,
                                                         const ObjectId16& path_id, std::uint8_t transport_claim) {
  AuthV2Context request{AUTH_V2_MODE_CREATE, transport_claim, session_group_id, {}, path_id};
  if (!validate_auth_v2_context(request)) return unexpected(not_canonical());
  return request;
}

Result<AuthV2Context, ClientError> AuthV2Context::attach(const ObjectId16& session_group_id,
                                                         const SessionId& expected_session_id,
                                                         const ObjectId16& path_id, std::uint8_t transport_claim) {
  AuthV2Context request{AUTH_V2_MODE_ATTACH, transport_claim, session_group_id, expected_session_id, path_id};
  if (!validate_auth_v2_context(request)) return unexpected(not_canonical());
  return request;
}

Result<SecretArray<32>, ClientError> derive_attach_key(const Credentials& credentials,
                                                       const AuthV2Context& request) {
  auto key = hmac_sha256(credentials.token.view(),
                         {bytes_of(ATTACH_KEY_PREFIX), request.session_group_id, request.expected_session_id});
  if (!key) return unexpected(crypto_failure(std::move(key.error())));
  SecretArray<32> secret;
  secret.bytes = *key;
  secure_wipe(key->data(), key->size());
  return secret;
}

Result<void, ClientError> validate_auth_v2_context(const AuthV2Context& request) {
  if (all_zero(request.session_group_id)) {
    return unexpected(ClientError::invalid_handshake("AUTH v2 session group ID must not be all zero"));
  }
  if (all_zero(request.path_id)) {
    return unexpected(ClientError::invalid_handshake("AUTH v2 path ID must not be all zero"));
  }
  if (request.is_attach() && all_zero(request.expected_session_id)) {
    return unexpected(ClientError::invalid_handshake("AUTH v2 attach expected session ID must not be all zero"));
  }
  if (!request.is_attach() && !all_zero(request.expected_session_id)) {
    return unexpected(ClientError::invalid_handshake("AUTH v2 create expected session ID must be all zero"));
  }
  return {};
}

Result<std::vector<std::uint8_t>, ClientError> make_client_hello(Capabilities offered) {
  protocol::HelloNonce nonce;
  if (auto random = secure_random(nonce); !random) return unexpected(std::move(random.error()));
  return protocol::client_hello_payload(nonce, offered);
}

Result<Capabilities, ClientError> check_server_selection(ByteView server_hello, Capabilities offered,
                                                         const AuthV2Context* request) {
  const auto hello = protocol::parse_hello_payload(server_hello);
  if (!hello) {
    return unexpected(ClientError::invalid_handshake("hello payload must contain 32-byte nonce and u64 capabilities"));
  }
  const Capabilities selected = hello->capabilities;
  const bool session_groups = (selected & CAP_SESSION_GROUP_V1) != 0;
  const bool quic_native = (selected & (CAP_QUIC_NATIVE_STREAMS_V1 | CAP_QUIC_DATAGRAM_V1)) != 0;
  if ((selected & ~offered) != 0) {
    return unexpected(ClientError::invalid_handshake("server selected capabilities not offered by client"));
  }
  if ((selected & CAP_TCP_CONTINUITY_V1) != 0 &&
      (!session_groups || request == nullptr || request->transport_claim == 0)) {
    return unexpected(ClientError::invalid_handshake("TCP continuity requires authenticated session groups"));
  }
  if (quic_native && !session_groups) {
    return unexpected(
        ClientError::invalid_handshake("QUIC-native capabilities require authenticated session groups"));
  }
  if (quic_native && (request == nullptr || request->transport_claim != TRANSPORT_CLAIM_QUIC)) {
    return unexpected(
        ClientError::invalid_handshake("QUIC-native capabilities require a QUIC AUTH v2 transport claim"));
  }
  return selected;
}

Result<Sha256Digest, ClientError> transcript_hash(ByteView client_hello, ByteView server_hello) {
  auto hash = sha256({bytes_of(TRANSCRIPT_PREFIX), client_hello, server_hello});
  if (!hash) return unexpected(crypto_failure(std::move(hash.error())));
  return *hash;
}

Result<std::vector<std::uint8_t>, ClientError> build_auth_payload(const Credentials& credentials,
                                                                  Capabilities selected, const ExportedKey& exported,
                                                                  const Sha256Digest& transcript,
                                                                  const AuthV2Context* request) {
  if ((selected & CAP_SESSION_GROUP_V1) == 0) {
    if (auto valid = check_token_id(credentials); !valid) return unexpected(std::move(valid.error()));
    return single_path_auth(credentials, exported, transcript);
  }
  if (request == nullptr) {
    return unexpected(ClientError::invalid_handshake("server negotiated AUTH v2 without a client request"));
  }
  if (auto valid = check_token_id(credentials); !valid) return unexpected(std::move(valid.error()));
  if (!validate_auth_v2_context(*request)) return unexpected(not_canonical());
  return session_group_auth(credentials, selected, exported, transcript, *request);
}

ClientError handshake_peer_error(ByteView payload) {
  const auto code = protocol::parse_public_code(payload);
  if (!code) return ClientError::invalid_handshake("peer ERROR payload is invalid");
  switch (*code) {
    case protocol::PublicErrorCode::AuthFailed: return ClientError::authentication_failed();
    case protocol::PublicErrorCode::SessionGroupUnavailable: return ClientError::session_group_unavailable();
    default: return ClientError::peer_error(*code);
  }
}

Result<AuthStep, ClientError> answer_server_hello(const protocol::Frame& reply, ByteView client_hello,
                                                  Capabilities offered, const Credentials& credentials,
                                                  const KeyingMaterialExporter& exporter,
                                                  const AuthV2Context* request) {
  if (reply.type() == protocol::FrameType::Error) return unexpected(handshake_peer_error(reply.payload()));
  if (reply.type() != protocol::FrameType::ServerHello) {
    return unexpected(ClientError::unexpected_handshake_frame(reply.type()));
  }
  auto selected = check_server_selection(reply.payload(), offered, request);
  if (!selected) return unexpected(std::move(selected.error()));
  auto transcript = transcript_hash(client_hello, reply.payload());
  if (!transcript) return unexpected(std::move(transcript.error()));
  auto exported = exporter.export_keying_material(EXPORTER_LABEL, *transcript);
  if (!exported) return unexpected(std::move(exported.error()));
  auto payload = build_auth_payload(credentials, *selected, *exported, *transcript, request);
  if (!payload) return unexpected(std::move(payload.error()));
  auto auth = control_frame(protocol::FrameType::Auth, *payload);
  if (!auth) return unexpected(std::move(auth.error()));

  const bool attach_sent = (*selected & CAP_SESSION_GROUP_V1) != 0 && request->is_attach();
  return AuthStep{std::move(*auth), *selected,
                  attach_sent ? std::optional<SessionId>(request->expected_session_id) : std::nullopt};
}

Result<HandshakeOutcome, ClientError> finish_handshake(const protocol::Frame& reply, const AuthStep& step) {
  if (reply.type() == protocol::FrameType::Error) return unexpected(handshake_peer_error(reply.payload()));
  if (reply.type() != protocol::FrameType::SessionCreated) {
    return unexpected(ClientError::unexpected_handshake_frame(reply.type()));
  }
  const auto payload = reply.payload();
  if (payload.size() != std::tuple_size_v<SessionId>) {
    return unexpected(ClientError::invalid_handshake("SESSION_CREATED must contain 16 bytes"));
  }
  HandshakeOutcome outcome;
  std::copy(payload.begin(), payload.end(), outcome.session_id.begin());
  outcome.selected = step.selected;
  if (all_zero(outcome.session_id)) {
    return unexpected(ClientError::invalid_handshake("SESSION_CREATED must not contain an all-zero ID"));
  }
  if (step.attach_expected && *step.attach_expected != outcome.session_id) {
    return unexpected(ClientError::session_id_mismatch());
  }
  return outcome;
}

}  // namespace zav::session
