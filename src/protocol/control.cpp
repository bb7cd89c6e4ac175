#include "protocol/control.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "protocol/byte_reader.h"

namespace zav::protocol {

namespace {

constexpr std::size_t SESSION_GROUP_FIELDS_LEN = 1 + 3 * SESSION_ID_LEN + 1;

// Token ID length byte and bytes, then room for `rest` more bytes reserved.
Result<std::vector<std::uint8_t>, InvalidTokenIdLength> start_auth_payload(std::span<const std::uint8_t> token_id,
                                                                         std::size_t rest) {
  if (token_id.empty() || token_id.size() > MAX_TOKEN_ID_LEN) return unexpected(InvalidTokenIdLength{token_id.size()});
  std::vector<std::uint8_t> out;
  out.reserve(1 + token_id.size() + rest);
  ByteWriter(out).u8(static_cast<std::uint8_t>(token_id.size())).bytes(token_id);
  return out;
}

FrameError continuity_error(std::string_view reason) { return FrameError::InvalidContinuity{reason}; }

}  // namespace

std::string_view public_error_code_name(PublicErrorCode code) {
  switch (code) {
    case PublicErrorCode::UnsupportedVersion: return "UnsupportedVersion";
    case PublicErrorCode::AuthFailed: return "AuthFailed";
    case PublicErrorCode::ProtocolError: return "ProtocolError";
    case PublicErrorCode::LimitExceeded: return "LimitExceeded";
    case PublicErrorCode::TargetDenied: return "TargetDenied";
    case PublicErrorCode::ConnectFailed: return "ConnectFailed";
    case PublicErrorCode::Timeout: return "Timeout";
    case PublicErrorCode::Internal: return "Internal";
    case PublicErrorCode::SessionGroupUnavailable: return "SessionGroupUnavailable";
  }
  return "Unknown";
}

Result<PublicErrorCode, InvalidPublicCode> parse_public_code(std::span<const std::uint8_t> payload) {
  ByteReader reader(payload);
  const auto value = reader.u16();
  if (!value || !reader.done()) return unexpected(InvalidPublicCode{payload.size(), std::nullopt});
  if (*value < 1 || *value > 9) return unexpected(InvalidPublicCode{2, *value});
  return PublicErrorCode{*value};
}

Result<std::optional<PublicErrorCode>, InvalidPublicCode> parse_udp_close_payload(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::optional<PublicErrorCode>{};
  return parse_public_code(payload);
}

std::vector<std::uint8_t> public_code_payload(PublicErrorCode code) {
  std::vector<std::uint8_t> out;
  ByteWriter(out).u16(static_cast<std::uint16_t>(code));
  return out;
}

std::vector<std::uint8_t> client_hello_payload(const HelloNonce& nonce, std::uint64_t capabilities) {
  std::vector<std::uint8_t> out;
  out.reserve(HELLO_PAYLOAD_LEN);
  ByteWriter(out).bytes(nonce).u64(capabilities);
  return out;
}

std::optional<HelloPayload> parse_hello_payload(std::span<const std::uint8_t> payload) {
  ByteReader reader(payload);
  const auto nonce = reader.array<HELLO_NONCE_LEN>();
  const auto capabilities = reader.u64();
  if (!nonce || !capabilities || !reader.done()) return std::nullopt;
  return HelloPayload{*nonce, *capabilities};
}

Result<std::vector<std::uint8_t>, InvalidTokenIdLength> auth_payload(std::span<const std::uint8_t> token_id,
                                                                    const AuthMac& mac) {
  auto out = start_auth_payload(token_id, mac.size());
  if (out) ByteWriter(*out).bytes(mac);
  return out;
}

Result<std::vector<std::uint8_t>, InvalidTokenIdLength> auth_payload(std::span<const std::uint8_t> token_id,
                                                                    const AuthSessionGroupFields& fields,
                                                                    const AuthMac& mac) {
  auto out = start_auth_payload(token_id, SESSION_GROUP_FIELDS_LEN + mac.size());
  if (!out) return out;
  ByteWriter(*out)
      .u8(fields.mode)
      .bytes(fields.session_group_id)
      .bytes(fields.expected_session_id)
      .bytes(fields.path_id)
      .u8(fields.transport_claim)
      .bytes(mac);
  return out;
}

std::string AuthPayloadError::message() const {
  switch (kind) {
    case Kind::Empty: return "AUTH payload is empty";
    case Kind::TokenIdLength: return "AUTH token ID length outside 1..=64";
    case Kind::Length:
      return "AUTH payload has " + std::to_string(length) + " bytes, expected " + std::to_string(expected) +
             (session_group_form ? " (session-group form)" : " (single-path form)");
  }
  return "AUTH payload is malformed";
}

Result<AuthPayload, AuthPayloadError> parse_auth_payload(std::span<const std::uint8_t> payload,
                                                         bool session_group_form) {
  using Kind = AuthPayloadError::Kind;
  ByteReader reader(payload);
  const auto token_id_length = reader.u8();
  if (!token_id_length) return unexpected(AuthPayloadError{Kind::Empty});
  if (*token_id_length < 1 || *token_id_length > MAX_TOKEN_ID_LEN) {
    return unexpected(AuthPayloadError{Kind::TokenIdLength});
  }
  const std::size_t expected =
      1 + *token_id_length + (session_group_form ? SESSION_GROUP_FIELDS_LEN : 0) + AUTH_MAC_LEN;
  if (payload.size() != expected) {
    return unexpected(AuthPayloadError{Kind::Length, payload.size(), expected, session_group_form});
  }
  AuthPayload auth;
  auth.token_id = *reader.bytes(*token_id_length);
  if (session_group_form) {
    AuthSessionGroupFields fields;
    fields.mode = *reader.u8();
    fields.session_group_id = *reader.array<SESSION_ID_LEN>();
    fields.expected_session_id = *reader.array<SESSION_ID_LEN>();
    fields.path_id = *reader.array<SESSION_ID_LEN>();
    fields.transport_claim = *reader.u8();
    auth.session_group = fields;
  }
  auth.mac = *reader.array<AUTH_MAC_LEN>();
  return auth;
}

std::vector<std::uint8_t> rtt_ping_payload(const PingNonce& nonce) { return {nonce.begin(), nonce.end()}; }

std::vector<std::uint8_t> fence_ping_payload(std::uint64_t fence_id) {
  std::vector<std::uint8_t> out;
  out.reserve(FENCE_PAYLOAD_LEN);
  ByteWriter(out).bytes(FENCE_MARKER).u64(fence_id);
  return out;
}

std::optional<std::uint64_t> fence_identity(std::span<const std::uint8_t> payload) {
  ByteReader reader(payload);
  const auto marker = reader.array<FENCE_MARKER.size()>();
  const auto identity = reader.u64();
  if (!marker || *marker != FENCE_MARKER || !identity || !reader.done()) return std::nullopt;
  return identity;
}

Result<ContinuityEnvelope, FrameError> decode_continuity(const Frame& frame) {
  const auto payload = frame.payload();
  if (frame.type() != FrameType::TcpContinuity || frame.flags() != 0 || frame.object_id() % 2 == 0 ||
      payload.size() < CONTINUITY_HEADER_LEN || payload.size() > CONTINUITY_HEADER_LEN + MAX_CONTINUITY_BODY_LEN) {
    return unexpected(continuity_error("envelope"));
  }
  ByteReader reader(payload);
  const std::uint8_t kind = *reader.u8();
  const std::uint64_t epoch = *reader.u64();
  const std::uint8_t fin = *reader.u8();
  ContinuityEnvelope envelope{kind, frame.object_id(), frame.offset(), epoch, fin == 1, reader.rest(), std::nullopt};
  if (envelope.epoch == 0 || fin > 1) return unexpected(continuity_error("epoch or FIN bit"));

  const bool empty_body = envelope.body.empty();
  bool requirements_met = false;
  switch (envelope.kind) {
    case CONTINUITY_KIND_OPEN: requirements_met = envelope.epoch == 1 && !envelope.fin && envelope.offset == 0; break;
    case CONTINUITY_KIND_ATTACH:
    case CONTINUITY_KIND_SIGNAL_3:
    case CONTINUITY_KIND_SIGNAL_5: requirements_met = empty_body; break;
    case CONTINUITY_KIND_DATA: requirements_met = !envelope.fin && !empty_body; break;
    case CONTINUITY_KIND_NO_FIN_SIGNAL_6:
    case CONTINUITY_KIND_NO_FIN_SIGNAL_7: requirements_met = !envelope.fin && empty_body; break;
    default: break;
  }
  if (!requirements_met) return unexpected(continuity_error("kind, flags or length"));

  if (envelope.kind == CONTINUITY_KIND_OPEN) {
    auto target = TargetAddress::decode(envelope.body);
    if (!target) return unexpected(continuity_error("target"));
    envelope.target = std::move(*target);
  } else if (envelope.kind == CONTINUITY_KIND_DATA &&
             envelope.offset > std::numeric_limits<std::uint64_t>::max() - envelope.body.size()) {
    return unexpected(continuity_error("offset overflow"));
  }
  return envelope;
}

}  // namespace zav::protocol
