#include "protocol/control.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace zav::protocol {
namespace {

using test::Bytes;

TEST(PublicErrorCode, ParsesExactlyTwoBytesOneThroughNine) {
  EXPECT_EQ(parse_public_code(Bytes{0x00, 0x07}).value(), PublicErrorCode::Timeout);
  EXPECT_EQ(public_error_code_name(parse_public_code(Bytes{0x00, 0x05}).value()), "TargetDenied");
  EXPECT_EQ(parse_public_code(Bytes{0x00, 0x01}).value(), PublicErrorCode::UnsupportedVersion);
  EXPECT_EQ(parse_public_code(Bytes{0x00, 0x09}).value(), PublicErrorCode::SessionGroupUnavailable);

  EXPECT_EQ(parse_public_code(Bytes{0x00, 0x00}).error().value, 0);
  EXPECT_EQ(parse_public_code(Bytes{0x00, 0x0a}).error().value, 10);
  EXPECT_EQ(parse_public_code(Bytes{0x01, 0x02}).error().value, 0x0102);
  const auto three = parse_public_code(Bytes{0x00, 0x00, 0x07});
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().length, 3u);
  EXPECT_FALSE(three.error().value.has_value());
  EXPECT_FALSE(parse_public_code(Bytes{}).has_value());

  const char* names[] = {"UnsupportedVersion", "AuthFailed", "ProtocolError", "LimitExceeded", "TargetDenied",
                         "ConnectFailed", "Timeout", "Internal", "SessionGroupUnavailable"};
  for (std::uint16_t code = 1; code <= 9; ++code) {
    const auto payload = public_code_payload(PublicErrorCode{code});
    EXPECT_EQ(payload, (Bytes{0x00, static_cast<std::uint8_t>(code)}));
    EXPECT_EQ(public_error_code_name(parse_public_code(payload).value()), names[code - 1]);
  }
}

TEST(PublicErrorCode, UdpCloseCarriesAnOptionalCode) {
  EXPECT_EQ(parse_udp_close_payload(Bytes{}).value(), std::nullopt);
  EXPECT_EQ(parse_udp_close_payload(Bytes{0x00, 0x06}).value(), PublicErrorCode::ConnectFailed);
  EXPECT_FALSE(parse_udp_close_payload(Bytes{0x00, 0x0a}).has_value());
  EXPECT_FALSE(parse_udp_close_payload(Bytes{0x06}).has_value());
}

TEST(HelloPayload, NonceThenCapabilitiesBigEndian) {
  HelloNonce nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  const Bytes payload = client_hello_payload(nonce, 0x1);
  ASSERT_EQ(payload.size(), 40u);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 32), Bytes(nonce.begin(), nonce.end()));
  EXPECT_EQ(Bytes(payload.begin() + 32, payload.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));

  const auto parsed = parse_hello_payload(payload);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->nonce, nonce);
  EXPECT_EQ(parsed->capabilities, 1u);
  EXPECT_FALSE(parse_hello_payload(Bytes(39)).has_value());
  EXPECT_FALSE(parse_hello_payload(Bytes(41)).has_value());
}

TEST(AuthPayload, BothFormsHaveTheirLayout) {
  const Bytes token_id = test::bytes("abc");
  AuthMac mac;
  mac.fill(0xcc);
  const Bytes single = auth_payload(token_id, mac).value();
  EXPECT_EQ(single, test::concat({{3}, token_id, Bytes(32, 0xcc)}));
  EXPECT_EQ(single.size(), 36u);

  AuthSessionGroupFields fields{};
  fields.mode = 1;
  fields.session_group_id.fill(0x11);
  fields.expected_session_id.fill(0x22);
  fields.path_id.fill(0x33);
  fields.transport_claim = 2;
  const Bytes group = auth_payload(token_id, fields, mac).value();
  EXPECT_EQ(group, test::concat({{3}, token_id, {1}, Bytes(16, 0x11), Bytes(16, 0x22), Bytes(16, 0x33), {2},
                                 Bytes(32, 0xcc)}));
  EXPECT_EQ(group.size(), 86u);

  EXPECT_EQ(auth_payload(Bytes{}, mac).error().length, 0u);
  EXPECT_EQ(auth_payload(Bytes(65, 'a'), fields, mac).error().length, 65u);
  EXPECT_EQ(auth_payload(Bytes(64, 'a'), mac).value().size(), 97u);
}

// What the client encodes, the server's decoder reads back field for field, in both forms.
TEST(AuthPayload, DecodesWhatTheEncoderWrote) {
  const Bytes token_id = test::bytes("device-1");
  AuthMac mac;
  mac.fill(0x5a);
  const Bytes single_bytes = auth_payload(token_id, mac).value();
  const auto single = parse_auth_payload(single_bytes, false);  // borrows the token ID from the bytes
  ASSERT_TRUE(single) << single.error().message();
  EXPECT_EQ(Bytes(single->token_id.begin(), single->token_id.end()), token_id);
  EXPECT_FALSE(single->session_group);
  EXPECT_EQ(single->mac, mac);

  AuthSessionGroupFields fields{};
  fields.mode = 0;
  fields.session_group_id.fill(0x11);
  fields.path_id.fill(0x33);
  fields.transport_claim = 2;
  const Bytes group_bytes = auth_payload(token_id, fields, mac).value();
  const auto group = parse_auth_payload(group_bytes, true);
  ASSERT_TRUE(group) << group.error().message();
  ASSERT_TRUE(group->session_group);
  EXPECT_EQ(group->session_group->session_group_id, fields.session_group_id);
  EXPECT_EQ(group->session_group->expected_session_id, fields.expected_session_id);
  EXPECT_EQ(group->session_group->path_id, fields.path_id);
  EXPECT_EQ(group->session_group->transport_claim, 2);
  EXPECT_EQ(group->mac, mac);
}

TEST(AuthPayload, LayoutFaultsAreNamed) {
  AuthMac mac{};
  const Bytes single = auth_payload(test::bytes("abc"), mac).value();
  struct Case {
    Bytes payload;
    bool session_group_form;
    std::string message;
  };
  const Case cases[] = {
      {{}, false, "AUTH payload is empty"},
      {test::concat({{0}, Bytes(32)}), false, "AUTH token ID length outside 1..=64"},
      {test::concat({{65}, Bytes(97)}), false, "AUTH token ID length outside 1..=64"},
      {single, true, "AUTH payload has 36 bytes, expected 86 (session-group form)"},
      {test::concat({single, {0}}), false, "AUTH payload has 37 bytes, expected 36 (single-path form)"},
      {Bytes(single.begin(), single.end() - 1), false, "AUTH payload has 35 bytes, expected 36 (single-path form)"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_auth_payload(c.payload, c.session_group_form);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(PingPayload, FencesAreRecognisedByTheirMarker) {
  const Bytes fence = fence_ping_payload(0x0102030405060708);
  EXPECT_EQ(fence, test::concat({test::bytes("ZAVUOF1"), {0}, {1, 2, 3, 4, 5, 6, 7, 8}}));
  EXPECT_EQ(fence_identity(fence), 0x0102030405060708u);

  PingNonce nonce;
  nonce.fill(0x5a);
  const Bytes rtt = rtt_ping_payload(nonce);
  EXPECT_EQ(rtt, Bytes(16, 0x5a));
  EXPECT_EQ(fence_identity(rtt), std::nullopt);
  EXPECT_EQ(fence_identity(test::concat({test::bytes("ZAVUOF1"), {1}, Bytes(8)})), std::nullopt);
  EXPECT_EQ(fence_identity(test::concat({test::bytes("ZAVUOF1"), {0}, Bytes(9)})), std::nullopt);
  EXPECT_EQ(fence_identity(Bytes{}), std::nullopt);
}

Bytes envelope(std::uint8_t kind, std::uint64_t epoch, std::uint8_t fin, const Bytes& body = {}) {
  Bytes out(10);
  out[0] = kind;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(epoch >> (56 - 8 * i));
  out[9] = fin;
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct ContinuityCase {
  const char* name;
  FrameType type;
  std::uint16_t flags;
  std::uint64_t object_id;
  std::uint64_t offset;
  Bytes payload;
  const char* reason;  // nullptr: decodes
};

TEST(DecodeContinuity, ReasonsInCheckOrder) {
  const Bytes target = {0x01, 10, 0, 0, 1, 0x01, 0xbb};
  const ContinuityCase cases[] = {
      {"attach with FIN", FrameType::TcpContinuity, 0, 1, 0, envelope(2, 1, 1), nullptr},
      {"data needs a body", FrameType::TcpContinuity, 0, 1, 0, envelope(4, 1, 1), "kind, flags or length"},
      {"data without a body", FrameType::TcpContinuity, 0, 1, 0, envelope(4, 1, 0), "kind, flags or length"},
      {"data", FrameType::TcpContinuity, 0, 3, 100, envelope(4, 5, 0, Bytes(16384, 1)), nullptr},
      {"data at the last offset", FrameType::TcpContinuity, 0, 3, ~0ull - 3, envelope(4, 5, 0, Bytes(3, 1)), nullptr},
      {"data past the last offset", FrameType::TcpContinuity, 0, 3, ~0ull - 2, envelope(4, 5, 0, Bytes(3, 1)),
       "offset overflow"},
      {"open", FrameType::TcpContinuity, 0, 1, 0, envelope(1, 1, 0, target), nullptr},
      {"open with epoch 2", FrameType::TcpContinuity, 0, 1, 0, envelope(1, 2, 0, target), "kind, flags or length"},
      {"open with FIN", FrameType::TcpContinuity, 0, 1, 0, envelope(1, 1, 1, target), "kind, flags or length"},
      {"open with offset", FrameType::TcpContinuity, 0, 1, 4, envelope(1, 1, 0, target), "kind, flags or length"},
      {"open with empty domain", FrameType::TcpContinuity, 0, 1, 0, envelope(1, 1, 0, {0x03, 0x00, 0x00, 0x50}), "target"},
      {"open without body", FrameType::TcpContinuity, 0, 1, 0, envelope(1, 1, 0), "target"},
      {"kind 3 with FIN", FrameType::TcpContinuity, 0, 1, 0, envelope(3, 9, 1), nullptr},
      {"kind 5 with body", FrameType::TcpContinuity, 0, 1, 0, envelope(5, 9, 0, {1}), "kind, flags or length"},
      {"kind 6", FrameType::TcpContinuity, 0, 1, 0, envelope(6, 9, 0), nullptr},
      {"kind 7 with FIN", FrameType::TcpContinuity, 0, 1, 0, envelope(7, 9, 1), "kind, flags or length"},
      {"kind 0", FrameType::TcpContinuity, 0, 1, 0, envelope(0, 1, 0), "kind, flags or length"},
      {"kind 8", FrameType::TcpContinuity, 0, 1, 0, envelope(8, 1, 0), "kind, flags or length"},
      {"epoch 0", FrameType::TcpContinuity, 0, 1, 0, envelope(9, 0, 0), "epoch or FIN bit"},
      {"FIN 2", FrameType::TcpContinuity, 0, 1, 0, envelope(2, 1, 2), "epoch or FIN bit"},
      {"even object_id", FrameType::TcpContinuity, 0, 2, 0, envelope(2, 0, 2), "envelope"},
      {"optional flag", FrameType::TcpContinuity, 1, 1, 0, envelope(2, 1, 0), "envelope"},
      {"9 bytes", FrameType::TcpContinuity, 0, 1, 0, Bytes(9, 1), "envelope"},
      {"body above 16384", FrameType::TcpContinuity, 0, 1, 0, envelope(4, 1, 0, Bytes(16385, 1)), "envelope"},
      {"other frame type", FrameType::StreamData, 0, 1, 0, envelope(2, 1, 0), "envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame frame = Frame::make(c.type, c.flags, c.object_id, c.offset, PayloadBuffer(c.payload)).value();
    auto decoded = decode_continuity(frame);
    if (c.reason == nullptr) {
      EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().message(), std::string("invalid TCP continuity: ") + c.reason);
    }
  }
}

TEST(DecodeContinuity, ReturnsTheFieldsAndTheOpenTarget) {
  const Frame open = Frame::make(FrameType::TcpContinuity, 0, 7, 0,
                                 PayloadBuffer(envelope(1, 1, 0, TargetAddress::domain("a1.b2", 443).encode().value())))
                         .value();
  const auto decoded = decode_continuity(open).value();
  EXPECT_EQ(decoded.kind, CONTINUITY_KIND_OPEN);
  EXPECT_EQ(decoded.object_id, 7u);
  EXPECT_EQ(decoded.epoch, 1u);
  EXPECT_FALSE(decoded.fin);
  EXPECT_EQ(decoded.target, TargetAddress::domain("a1.b2", 443));

  const Frame data = Frame::make(FrameType::TcpContinuity, 0, 9, 500, PayloadBuffer(envelope(4, 3, 0, {7, 8, 9}))).value();
  const auto body = decode_continuity(data).value();
  EXPECT_EQ(body.offset, 500u);
  EXPECT_EQ(body.epoch, 3u);
  EXPECT_EQ(Bytes(body.body.begin(), body.body.end()), (Bytes{7, 8, 9}));
  EXPECT_FALSE(body.target.has_value());
}

}  // namespace
}  // namespace zav::protocol
