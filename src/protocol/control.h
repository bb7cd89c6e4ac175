#pragma once
// What goes inside the frames the client builds or checks: public error codes, the hello, AUTH,
// PING and fence payloads, and the TCP continuity envelope. Randomness (nonces) is passed in.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "protocol/frame.h"
#include "protocol/target_address.h"

namespace zav::protocol {

inline constexpr std::size_t HELLO_NONCE_LEN = 32;
inline constexpr std::size_t HELLO_PAYLOAD_LEN = 40;  // nonce, then capabilities (u64)
inline constexpr std::size_t SESSION_ID_LEN = 16;     // also session group IDs and path IDs
inline constexpr std::size_t AUTH_MAC_LEN = 32;
inline constexpr std::size_t MAX_TOKEN_ID_LEN = 64;
inline constexpr std::size_t PING_NONCE_LEN = 16;
inline constexpr std::size_t FENCE_PAYLOAD_LEN = 16;
// Client-opened streams and associations take odd object IDs up to this one.
inline constexpr std::uint64_t MAX_CLIENT_OBJECT_ID = 0xFFFFFFFFFFFFFFFDull;
// STREAM_DATA carries at most this much; each side sends chunks of at most STREAM_CHUNK_LEN and a
// receiver cuts a longer payload into such chunks.
inline constexpr std::size_t MAX_PEER_STREAM_DATA_LEN = 32768;
inline constexpr std::size_t STREAM_CHUNK_LEN = 16384;
// 65535 - 20 (IPv4 header) - 8 (UDP header): the largest datagram either side carries.
inline constexpr std::size_t MAX_UDP_DATAGRAM_LEN = 65507;
// "ZAVUOF1" and a zero byte: the first half of every control fence PING/PONG payload.
inline constexpr std::array<std::uint8_t, 8> FENCE_MARKER = {'Z', 'A', 'V', 'U', 'O', 'F', '1', 0};

using HelloNonce = std::array<std::uint8_t, HELLO_NONCE_LEN>;
using SessionId = std::array<std::uint8_t, SESSION_ID_LEN>;
using AuthMac = std::array<std::uint8_t, AUTH_MAC_LEN>;
using PingNonce = std::array<std::uint8_t, PING_NONCE_LEN>;

// The reason code of ERROR, STREAM_RESET and UDP_CLOSE; u16 on the wire, valid 1..=9.
enum class PublicErrorCode : std::uint16_t {
  UnsupportedVersion = 1,
  AuthFailed = 2,
  ProtocolError = 3,
  LimitExceeded = 4,
  TargetDenied = 5,
  ConnectFailed = 6,
  Timeout = 7,
  Internal = 8,
  SessionGroupUnavailable = 9,
};

// The code's name, e.g. "TargetDenied".
std::string_view public_error_code_name(PublicErrorCode code);

// Why a public code payload is invalid: its length when that is not 2, else its out-of-range value.
struct InvalidPublicCode {
  std::size_t length;
  std::optional<std::uint16_t> value;
};

// Exactly 2 bytes holding 1..=9.
Result<PublicErrorCode, InvalidPublicCode> parse_public_code(std::span<const std::uint8_t> payload);
// UDP_CLOSE: empty (no code) or a valid 2-byte code.
Result<std::optional<PublicErrorCode>, InvalidPublicCode> parse_udp_close_payload(std::span<const std::uint8_t> payload);
// The 2-byte payload of ERROR and STREAM_RESET.
std::vector<std::uint8_t> public_code_payload(PublicErrorCode code);

// CLIENT_HELLO: the nonce, then the offered capabilities.
std::vector<std::uint8_t> client_hello_payload(const HelloNonce& nonce, std::uint64_t capabilities);

struct HelloPayload {
  HelloNonce nonce;
  std::uint64_t capabilities;
};
// A hello payload of exactly 40 bytes, or nullopt.
std::optional<HelloPayload> parse_hello_payload(std::span<const std::uint8_t> payload);

// The fields of the session-group AUTH form between the token ID and the MAC. On the wire the
// transport claim comes last.
struct AuthSessionGroupFields {
  std::uint8_t mode;  // 0 create, non-zero attach
  SessionId session_group_id;
  SessionId expected_session_id;  // all zero for create
  SessionId path_id;
  std::uint8_t transport_claim;  // 1 TLS-based, 2 QUIC
};

// The token ID is not within 1..=64 bytes.
struct InvalidTokenIdLength {
  std::size_t length;
};

// AUTH, single-path form: token ID length, token ID, MAC (N + 33 bytes).
Result<std::vector<std::uint8_t>, InvalidTokenIdLength> auth_payload(std::span<const std::uint8_t> token_id,
                                                                    const AuthMac& mac);
// AUTH, session-group form: token ID length, token ID, mode, group ID, expected session ID, path ID,
// transport claim, MAC (N + 83 bytes).
Result<std::vector<std::uint8_t>, InvalidTokenIdLength> auth_payload(std::span<const std::uint8_t> token_id,
                                                                    const AuthSessionGroupFields& fields,
                                                                    const AuthMac& mac);

// An AUTH payload as the server reads it; the token ID is borrowed from the payload.
struct AuthPayload {
  std::span<const std::uint8_t> token_id;
  std::optional<AuthSessionGroupFields> session_group;  // the session-group form's fields
  AuthMac mac;
};

struct AuthPayloadError {
  enum class Kind { Empty, TokenIdLength, Length };
  Kind kind;
  std::size_t length = 0;    // Length: the payload's size
  std::size_t expected = 0;  // Length: what its token ID length and form call for
  bool session_group_form = false;

  // "AUTH payload is empty", "AUTH token ID length outside 1..=64",
  // "AUTH payload has N bytes, expected M (session-group form)" or "... (single-path form)".
  std::string message() const;
};

// The form is the one the selected capabilities call for: with session groups, the fields between
// token ID and MAC. The layout only: the request rules and the MAC are the caller's to check.
Result<AuthPayload, AuthPayloadError> parse_auth_payload(std::span<const std::uint8_t> payload,
                                                         bool session_group_form);

// PING carrying a 16-byte RTT probe nonce.
std::vector<std::uint8_t> rtt_ping_payload(const PingNonce& nonce);
// PING carrying a control fence: FENCE_MARKER, then the fence identity (u64).
std::vector<std::uint8_t> fence_ping_payload(std::uint64_t fence_id);
// The fence identity of a 16-byte payload that starts with FENCE_MARKER; nullopt for any other
// payload (a 16-byte PONG without the marker answers an RTT probe).
std::optional<std::uint64_t> fence_identity(std::span<const std::uint8_t> payload);

// The TCP continuity envelope: kind (1..=7), epoch (u64, non-zero), FIN (0 or 1), body.
inline constexpr std::uint8_t CONTINUITY_KIND_OPEN = 1;
inline constexpr std::uint8_t CONTINUITY_KIND_ATTACH = 2;
inline constexpr std::uint8_t CONTINUITY_KIND_DATA = 4;
// Signals this client only validates: the wire fixes their shape (an empty body; the last two
// never carry FIN), not a role here.
inline constexpr std::uint8_t CONTINUITY_KIND_SIGNAL_3 = 3;
inline constexpr std::uint8_t CONTINUITY_KIND_SIGNAL_5 = 5;
inline constexpr std::uint8_t CONTINUITY_KIND_NO_FIN_SIGNAL_6 = 6;
inline constexpr std::uint8_t CONTINUITY_KIND_NO_FIN_SIGNAL_7 = 7;
inline constexpr std::size_t CONTINUITY_HEADER_LEN = 10;
inline constexpr std::size_t MAX_CONTINUITY_BODY_LEN = 16384;

struct ContinuityEnvelope {
  std::uint8_t kind;
  std::uint64_t object_id;
  std::uint64_t offset;
  std::uint64_t epoch;
  bool fin;
  std::span<const std::uint8_t> body;  // borrowed from the frame's payload
  std::optional<TargetAddress> target;  // the decoded body of an open
};

// Decodes the envelope of a TCP_CONTINUITY frame; failures are FrameError::InvalidContinuity with
// the reason "envelope", "epoch or FIN bit", "kind, flags or length", "target" or "offset overflow",
// checked in that order. The result borrows the frame's payload.
Result<ContinuityEnvelope, FrameError> decode_continuity(const Frame& frame);

}  // namespace zav::protocol
