#pragma once
// The client handshake's messages and checks, without I/O: the hellos with capability sets, the
// session-group request (AUTH v2), the MAC that proves possession of the token and binds it to
// the TLS connection, and the checks of the server's answers. handshake.h runs these steps over a
// stream; they are public so that each step can be tested on its own.
//
// The binding: T = SHA-256("ZAV-VPN-v0.1 transcript" || CLIENT_HELLO || SERVER_HELLO payloads);
// E = the TLS exporter's 32 bytes for "EXPORTER-ZAV-VPN-v0.1" with context T. The single-path MAC
// is HMAC-SHA256(token, E || T); the session-group MAC covers E, T, the selection and the request.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "protocol/control.h"
#include "protocol/frame.h"
#include "session/client_error.h"
#include "session/crypto.h"
#include "session/keying_material_exporter.h"

namespace zav::session {

// The capability set offered in CLIENT_HELLO and selected in SERVER_HELLO.
using Capabilities = std::uint64_t;
inline constexpr Capabilities CAP_SESSION_GROUP_V1 = 0x1;
inline constexpr Capabilities CAP_QUIC_NATIVE_STREAMS_V1 = 0x2;
inline constexpr Capabilities CAP_QUIC_DATAGRAM_V1 = 0x4;
inline constexpr Capabilities CAP_TCP_CONTINUITY_V1 = 0x8;
inline constexpr Capabilities DEFINED_CAPABILITIES =
    CAP_SESSION_GROUP_V1 | CAP_QUIC_NATIVE_STREAMS_V1 | CAP_QUIC_DATAGRAM_V1 | CAP_TCP_CONTINUITY_V1;

// Session IDs, session group IDs and path IDs: opaque 16-byte strings compared bytewise.
using SessionId = protocol::SessionId;
using ObjectId16 = protocol::SessionId;

inline constexpr std::string_view TRANSCRIPT_PREFIX = "ZAV-VPN-v0.1 transcript";
inline constexpr std::string_view EXPORTER_LABEL = "EXPORTER-ZAV-VPN-v0.1";
inline constexpr std::string_view CREATE_MAC_PREFIX = "ZAV-VPN-AUTH-CREATE-v1";
inline constexpr std::string_view ATTACH_KEY_PREFIX = "ZAV-VPN-PATH-ATTACH-KEY-v1";
inline constexpr std::string_view ATTACH_MAC_PREFIX = "ZAV-VPN-AUTH-ATTACH-v1";

inline constexpr std::size_t TOKEN_LEN = 32;

// The transport claim of a path: which kind of listener the request is meant for.
inline constexpr std::uint8_t TRANSPORT_CLAIM_TLS = 1;   // TLS over TCP and the HTTPS tunnel
inline constexpr std::uint8_t TRANSPORT_CLAIM_QUIC = 2;

inline constexpr std::uint8_t AUTH_V2_MODE_CREATE = 0;
inline constexpr std::uint8_t AUTH_V2_MODE_ATTACH = 1;  // any non-zero mode means attach

// The per-user secret: the token never leaves the client, only MACs made with it do.
struct Credentials {
  std::string token_id;  // 1..=64 bytes, checked when AUTH is built
  SecretArray<TOKEN_LEN> token;
};

// The session-group request (AUTH v2). Its fields are plain so that a request can be carried and
// compared; whoever uses one checks it with validate_auth_v2_context first.
struct AuthV2Context {
  std::uint8_t mode = AUTH_V2_MODE_CREATE;
  std::uint8_t transport_claim = TRANSPORT_CLAIM_TLS;
  ObjectId16 session_group_id{};
  SessionId expected_session_id{};  // all zero for create
  ObjectId16 path_id{};

  bool is_attach() const { return mode != AUTH_V2_MODE_CREATE; }

  // A checked create request; InvalidConfiguration "AUTH v2 context is not canonical" otherwise.
  static Result<AuthV2Context, ClientError> create(const ObjectId16& session_group_id, const ObjectId16& path_id,
                                                   std::uint8_t transport_claim);
  // A checked request to attach a path to an existing session; same failure as create.
  static Result<AuthV2Context, ClientError> attach(const ObjectId16& session_group_id,
                                                   const SessionId& expected_session_id, const ObjectId16& path_id,
                                                   std::uint8_t transport_claim);
};

// The four checks of a request, in order, each failing with InvalidHandshake and its own text.
[[nodiscard]] Result<void, ClientError> validate_auth_v2_context(const AuthV2Context& request);

// What the server selected and the client has to remember until SESSION_CREATED.
struct HandshakeOutcome {
  SessionId session_id{};
  Capabilities selected = 0;
};

// The CLIENT_HELLO payload: a fresh 32-byte nonce from the secure random source, then `offered`.
Result<std::vector<std::uint8_t>, ClientError> make_client_hello(Capabilities offered);

// The selected set of a SERVER_HELLO payload after the length and dependency checks.
Result<Capabilities, ClientError> check_server_selection(ByteView server_hello, Capabilities offered,
                                                         const AuthV2Context* request);

Result<Sha256Digest, ClientError> transcript_hash(ByteView client_hello, ByteView server_hello);

// The AUTH payload for the selection: single-path when CAP_SESSION_GROUP_V1 is not selected,
// otherwise the session-group form for `request` (create or attach).
Result<std::vector<std::uint8_t>, ClientError> build_auth_payload(const Credentials& credentials,
                                                                  Capabilities selected, const ExportedKey& exported,
                                                                  const Sha256Digest& transcript,
                                                                  const AuthV2Context* request);

// K of the attach MAC: HMAC-SHA256(token, "ZAV-VPN-PATH-ATTACH-KEY-v1" || group ID || expected
// session ID).
Result<SecretArray<32>, ClientError> derive_attach_key(const Credentials& credentials,
                                                       const AuthV2Context& request);

// The AUTH frame that answers `reply` (SERVER_HELLO, else the error the reply means).
struct AuthStep {
  protocol::Frame auth;
  Capabilities selected = 0;
  // The expected session ID when an attach request went out in AUTH.
  std::optional<SessionId> attach_expected;
};
Result<AuthStep, ClientError> answer_server_hello(const protocol::Frame& reply, ByteView client_hello,
                                                  Capabilities offered, const Credentials& credentials,
                                                  const KeyingMaterialExporter& exporter,
                                                  const AuthV2Context* request);

// The outcome of the handshake from the reply to AUTH.
Result<HandshakeOutcome, ClientError> finish_handshake(const protocol::Frame& reply, const AuthStep& step);

// The client error that an ERROR payload received during the handshake stands for.
ClientError handshake_peer_error(ByteView payload);

}  // namespace zav::session
