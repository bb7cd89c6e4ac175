#include "session/auth.h"

#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "test_bytes.h"

namespace zav::session {
namespace {

using test::counting;
using test::filled;
using test::from_hex;
using test::to_hex;

// Known-answer vectors. The expected values below were computed once, independently of this code,
// with Python's hashlib and hmac modules from the inputs of AuthVectors:
//   ch = bytes(range(0x00, 0x20)) + (1).to_bytes(8, "big")      # CLIENT_HELLO payload
//   sh = bytes(range(0x20, 0x40)) + (1).to_bytes(8, "big")      # SERVER_HELLO payload
//   T  = sha256(b"ZAV-VPN-v0.1 transcript" + ch + sh)
//   E  = bytes(range(0x40, 0x60)); token = bytes(range(0x80, 0xa0)); token_id = b"abc"
//   single MAC = hmac(token, E + T, sha256)
//   M(mode, expected) = b"\x01" + (1).to_bytes(8, "big") + E + T + b"\x03abc" + bytes([mode])
//                       + b"\x11" * 16 + expected + b"\x22" * 16 + b"\x01"
//   create MAC = hmac(token, b"ZAV-VPN-AUTH-CREATE-v1" + M(0, bytes(16)), sha256)
//   K          = hmac(token, b"ZAV-VPN-PATH-ATTACH-KEY-v1" + b"\x11" * 16 + b"\x33" * 16, sha256)
//   attach MAC = hmac(K, b"ZAV-VPN-AUTH-ATTACH-v1" + M(1, b"\x33" * 16), sha256)
constexpr std::string_view transcript_vector = "68b4e55a3c87fa4ad22c4f4a5a52bba8f16b06cbee87b133cb0099bbe643781d";
constexpr std::string_view single_path_mac_vector =
    "3b074fc3f83109108469ba3245daae1c82b092acfdbf66542f4622e57ca0ee80";
constexpr std::string_view create_mac_vector = "cad7b4f4ed1a28b7eba45e4c4a189bea22637ef825993f412ca13858ea58a5a3";
constexpr std::string_view attach_key_vector = "f86d5c4efd8278ab6708b33f8c82fe4f8151f796f023324bd8d241005e2d4a02";
constexpr std::string_view attach_mac_vector = "abb959a7da84e2651629366aa7a00b594df7200da1de3c699c2c580a065e8778";

std::array<std::uint8_t, 40> hello(std::uint8_t nonce_start, Capabilities capabilities) {
  std::array<std::uint8_t, 40> payload{};
  const auto nonce = counting<32>(nonce_start);
  std::copy(nonce.begin(), nonce.end(), payload.begin());
  store_be64(payload.data() + 32, capabilities);
  return payload;
}

Credentials vector_credentials() {
  Credentials credentials;
  credentials.token_id = "abc";
  credentials.token.bytes = counting<32>(0x80);
  return credentials;
}

ExportedKey vector_exported() {
  ExportedKey exported;
  exported.bytes = counting<32>(0x40);
  return exported;
}

class AuthVectors : public testing::Test {
 protected:
  Sha256Digest transcript() {
    auto t = transcript_hash(hello(0x00, 1), hello(0x20, 1));
    EXPECT_TRUE(t);
    return *t;
  }
  Credentials credentials = vector_credentials();
  ExportedKey exported = vector_exported();
  AuthV2Context create = *AuthV2Context::create(filled<16>(0x11), filled<16>(0x22), TRANSPORT_CLAIM_TLS);
  AuthV2Context attach =
      *AuthV2Context::attach(filled<16>(0x11), filled<16>(0x33), filled<16>(0x22), TRANSPORT_CLAIM_TLS);
};

TEST_F(AuthVectors, TranscriptHash) { EXPECT_EQ(to_hex(transcript()), transcript_vector); }

TEST_F(AuthVectors, SinglePathPayload) {
  auto payload = build_auth_payload(credentials, 0, exported, transcript(), &create);
  ASSERT_TRUE(payload) << payload.error();
  // A request exists but the server selected nothing: the single-path form, N + 33 bytes.
  EXPECT_EQ(to_hex(*payload), std::string("03616263") + std::string(single_path_mac_vector));
}

TEST_F(AuthVectors, CreatePayload) {
  auto payload = build_auth_payload(credentials, CAP_SESSION_GROUP_V1, exported, transcript(), &create);
  ASSERT_TRUE(payload) << payload.error();
  ASSERT_EQ(payload->size(), 86u);
  EXPECT_EQ(to_hex(*payload), "03616263" "00" + std::string(32, '1') + std::string(32, '0') + std::string(32, '2') +
                                  "01" + std::string(create_mac_vector));
}

TEST_F(AuthVectors, AttachKeyAndPayload) {
  auto key = derive_attach_key(credentials, attach);
  ASSERT_TRUE(key);
  EXPECT_EQ(to_hex(key->bytes), attach_key_vector);
  auto payload = build_auth_payload(credentials, CAP_SESSION_GROUP_V1, exported, transcript(), &attach);
  ASSERT_TRUE(payload) << payload.error();
  ASSERT_EQ(payload->size(), 86u);
  EXPECT_EQ(to_hex(std::span(*payload).subspan(4, 1)), "01");
  EXPECT_EQ(to_hex(std::span(*payload).subspan(21, 16)), std::string(32, '3'));
  EXPECT_EQ(to_hex(std::span(*payload).last(32)), attach_mac_vector);
}

TEST_F(AuthVectors, EveryHelloBitReachesTheTranscript) {
  const auto base = transcript();
  for (int which = 0; which < 2; ++which) {
    for (std::size_t byte : {std::size_t{0}, std::size_t{31}, std::size_t{39}}) {
      auto client = hello(0x00, 1);
      auto server = hello(0x20, 1);
      (which == 0 ? client : server)[byte] ^= 0x01;
      auto changed = transcript_hash(client, server);
      ASSERT_TRUE(changed);
      EXPECT_NE(*changed, base) << which << " " << byte;
      auto mac = build_auth_payload(credentials, 0, exported, *changed, nullptr);
      ASSERT_TRUE(mac);
      EXPECT_NE(to_hex(std::span(*mac).last(32)), single_path_mac_vector);
    }
  }
}

TEST_F(AuthVectors, PayloadRefusals) {
  struct Case {
    const char* name;
    std::string token_id;
    Capabilities selected;
    std::optional<AuthV2Context> request;
    ClientErrorKind kind;
    const char* message;
  };
  AuthV2Context zero_path = create;
  zero_path.path_id = {};
  const Case cases[] = {
      {"EmptyTokenIdSinglePath", "", 0, std::nullopt, ClientErrorKind::InvalidCredentials,
       "invalid client credentials: token ID length must be within 1..=64 bytes"},
      {"LongTokenIdSessionGroup", std::string(65, 'x'), 1, create, ClientErrorKind::InvalidCredentials,
       "invalid client credentials: token ID length must be within 1..=64 bytes"},
      {"SessionGroupWithoutRequest", "abc", 1, std::nullopt, ClientErrorKind::InvalidHandshake,
       "invalid handshake message: server negotiated AUTH v2 without a client request"},
      {"NonCanonicalRequest", "abc", 1, zero_path, ClientErrorKind::InvalidConfiguration,
       "invalid transport configuration: AUTH v2 context is not canonical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Credentials local = credentials;
    local.token_id = c.token_id;
    auto payload = build_auth_payload(local, c.selected, exported, transcript(), c.request ? &*c.request : nullptr);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().kind(), c.kind);
    EXPECT_EQ(payload.error().message(), c.message);
  }
  credentials.token_id = std::string(64, 'x');
  auto longest = build_auth_payload(credentials, 1, exported, transcript(), &create);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 64u + 83u);
}

TEST(AuthV2Context, ChecksRunInOrder) {
  struct Case {
    const char* name;
    AuthV2Context request;
    const char* message;  // nullptr: valid
  };
  const auto group = filled<16>(1), path = filled<16>(2), session = filled<16>(3);
  const Case cases[] = {
      {"ValidCreate", {0, 1, group, {}, path}, nullptr},
      {"ValidAttach", {7, 2, group, session, path}, nullptr},
      {"ZeroGroupFirst", {1, 1, {}, {}, {}}, "AUTH v2 session group ID must not be all zero"},
      {"ZeroPath", {1, 1, group, {}, {}}, "AUTH v2 path ID must not be all zero"},
      {"AttachZeroSession", {1, 1, group, {}, path}, "AUTH v2 attach expected session ID must not be all zero"},
      {"CreateWithSession", {0, 1, group, session, path}, "AUTH v2 create expected session ID must be all zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto valid = validate_auth_v2_context(c.request);
    if (c.message == nullptr) {
      EXPECT_TRUE(valid);
      continue;
    }
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().kind(), ClientErrorKind::InvalidHandshake);
    EXPECT_EQ(valid.error().text(), c.message);
  }
}

TEST(AuthV2Context, ConstructionRefusesNonCanonicalRequests) {
  auto created = AuthV2Context::create(filled<16>(1), filled<16>(2), TRANSPORT_CLAIM_QUIC);
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->is_attach());
  EXPECT_EQ(created->expected_session_id, SessionId{});
  EXPECT_EQ(created->transport_claim, TRANSPORT_CLAIM_QUIC);
  for (auto refused : {AuthV2Context::create(filled<16>(1), {}, TRANSPORT_CLAIM_TLS),
                       AuthV2Context::attach(filled<16>(1), {}, filled<16>(2), TRANSPORT_CLAIM_TLS)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ClientErrorKind::InvalidConfiguration);
    EXPECT_EQ(refused.error().message(), "invalid transport configuration: AUTH v2 context is not canonical");
  }
}

TEST(ClientHello, CarriesAFreshNonceAndTheOfferedSet) {
  auto first = make_client_hello(0x1);
  auto second = make_client_hello(0x1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(to_hex(std::span(*first).last(8)), "0000000000000001");
  EXPECT_FALSE(std::equal(first->begin(), first->begin() + 32, second->begin()));
}

TEST(ServerHandshakeErrors, PublicCodesMapToClientErrors) {
  struct Case {
    std::vector<std::uint8_t> payload;
    ClientErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {{0, 2}, ClientErrorKind::AuthenticationFailed, "authentication failed"},
      {{0, 9}, ClientErrorKind::SessionGroupUnavailable, "authenticated session group is no longer available"},
      {{0, 5}, ClientErrorKind::PeerError, "peer returned public error: TargetDenied"},
      {{0, 1}, ClientErrorKind::PeerError, "peer returned public error: UnsupportedVersion"},
      {{0, 8}, ClientErrorKind::PeerError, "peer returned public error: Internal"},
      {{0, 10}, ClientErrorKind::InvalidHandshake, "invalid handshake message: peer ERROR payload is invalid"},
      {{0, 0}, ClientErrorKind::InvalidHandshake, "invalid handshake message: peer ERROR payload is invalid"},
      {{0, 0, 2}, ClientErrorKind::InvalidHandshake, "invalid handshake message: peer ERROR payload is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_hex(c.payload));
    const auto error = handshake_peer_error(c.payload);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.message);
  }
}

}  // namespace
}  // namespace zav::session
