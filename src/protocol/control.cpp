#include "protocol/control.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/byte_order.h"

namespace zav::protocol {

namespace {

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Token ID length byte and bytes, then room for `rest` more bytes reserved.
Result<std::vector<std::uint8_t>, InvalidTokenIdLength> start_auth_payload(std::span<const std::uint8_t> token_id,
                                                                         std::size_t rest) {
  if (token_id.empty() || token_id.size() > MAX_TOKEN_ID_LEN) return unexpected(InvalidTokenIdLength{token_id.size()});
  std::vector<std::uint8_t> out;
  out.reserve(1 + token_id.size() + rest);
  out.push_back(static_cast<std::uint8_t>(token_id.size()));
  append(out, token_id);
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
  if (payload.size() != 2) return unexpected(InvalidPublicCode{payload.size(), std::nullopt});
  const std::uint16_t value = load_be16(payload.data());
  if (value < 1 || value > 9) return unexpected(InvalidPublicCode{2, value});
  return PublicErrorCode{value};
}

Result<std::optional<PublicErrorCode>, InvalidPublicCode> parse_udp_close_payload(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::optional<PublicErrorCode>{};
  return parse_public_code(payload);
}

std::vector<std::uint8_t> public_code_payload(PublicErrorCode code) {
  std::vector<std::uint8_t> out(2);
  store_be16(out.data(), static_cast<std::uint16_t>(code));
  return out;
}

std::vector<std::uint8_t> client_hello_payload(const HelloNonce& nonce, std::uint64_t capabilities) {
  std::vector<std::uint8_t> out(HELLO_PAYLOAD_LEN);
  std::memcpy(out.data(), nonce.data(), nonce.size());
  store_be64(&out[HELLO_NONCE_LEN], capabilities);
  return out;
}

std::optional<HelloPayload> parse_hello_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() != HELLO_PAYLOAD_LEN) return std::nullopt;
  HelloPayload hello;
  std::memcpy(hello.nonce.data(), payload.data(), hello.nonce.size());
  hello.capabilities = load_be64(&payload[HELLO_NONCE_LEN]);
  return hello;
}

Result<std::vector<std::uint8_t>, InvalidTokenIdLength> auth_payload(std::span<const std::uint8_t> token_id,
                                                                    const AuthMac& mac) {
  auto out = start_auth_payload(token_id, mac.size());
  if (out) append(*out, mac);
  return out;
}

Result<std::vector<std::uint8_t>, InvalidTokenIdLength> auth_payload(std::span<const std::uint8_t> token_id,
                                                                    const AuthSessionGroupFields& fields,
                                                                    const AuthMac& mac) {
  auto out = start_auth_payload(token_id, 1 + 3 * SESSION_ID_LEN + 1 + mac.size());
  if (!out) return out;
  out->push_back(fields.mode);
  append(*out, fields.session_group_id);
  append(*out, fields.expected_session_id);
  append(*out, fields.path_id);
  out->push_back(fields.transport_claim);
  append(*out, mac);
  return out;
}

std::vector<std::uint8_t> rtt_ping_payload(const PingNonce& nonce) { return {nonce.begin(), nonce.end()}; }

std::vector<std::uint8_t> fence_ping_payload(std::uint64_t fence_id) {
  std::vector<std::uint8_t> out(FENCE_PAYLOAD_LEN);
  std::memcpy(out.data(), FENCE_MARKER.data(), FENCE_MARKER.size());
  store_be64(&out[FENCE_MARKER.size()], fence_id);
  return out;
}

std::optional<std::uint64_t> fence_identity(std::span<const std::uint8_t> payload) {
  if (payload.size() != FENCE_PAYLOAD_LEN || !std::equal(FENCE_MARKER.begin(), FENCE_MARKER.end(), payload.begin())) {
    return std::nullopt;
  }
  return load_be64(&payload[FENCE_MARKER.size()]);
}

Result<ContinuityEnvelope, FrameError> decode_continuity(const Frame& frame) {
  const auto payload = frame.payload();
  if (frame.type() != FrameType::TcpContinuity || frame.flags() != 0 || frame.object_id() % 2 == 0 ||
      payload.size() < CONTINUITY_HEADER_LEN || payload.size() > CONTINUITY_HEADER_LEN + MAX_CONTINUITY_BODY_LEN) {
    return unexpected(continuity_error("envelope"));
  }
  ContinuityEnvelope envelope{payload[0], frame.object_id(), frame.offset(), load_be64(&payload[1]), payload[9] == 1,
                              payload.subspan(CONTINUITY_HEADER_LEN), std::nullopt};
  if (envelope.epoch == 0 || payload[9] > 1) return unexpected(continuity_error("epoch or FIN bit"));

  const bool empty_body = envelope.body.empty();
  bool requirements_met = false;
  switch (envelope.kind) {
    case CONTINUITY_KIND_OPEN: requirements_met = envelope.epoch == 1 && !envelope.fin && envelope.offset == 0; break;
    case CONTINUITY_KIND_ATTACH:
    case 3:
    case 5: requirements_met = empty_body; break;
    case CONTINUITY_KIND_DATA: requirements_met = !envelope.fin && !empty_body; break;
    case 6:
    case 7: requirements_met = !envelope.fin && empty_body; break;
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
