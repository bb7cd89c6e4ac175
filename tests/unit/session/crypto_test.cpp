#include "session/crypto.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace zav::session {
namespace {

using test::to_hex;

TEST(Crypto, DigestsMatchPublishedVectors) {
  // FIPS 180-2 "abc" vectors, fed in two pieces to exercise the multi-piece input.
  auto sha256_abc = sha256({bytes_of("a"), bytes_of("bc")});
  ASSERT_TRUE(sha256_abc);
  EXPECT_EQ(to_hex(*sha256_abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto sha1_abc = sha1({bytes_of("abc")});
  ASSERT_TRUE(sha1_abc);
  EXPECT_EQ(to_hex(*sha1_abc), "a9993e364706816aba3e25717850c26c9cd0d89d");
  auto sha256_empty = sha256({});
  ASSERT_TRUE(sha256_empty);
  EXPECT_EQ(to_hex(*sha256_empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, HmacSha256MatchesRfc4231) {
  // RFC 4231 test case 2.
  auto mac = hmac_sha256(bytes_of("Jefe"), {bytes_of("what do ya want "), bytes_of("for nothing?")});
  ASSERT_TRUE(mac);
  EXPECT_EQ(to_hex(*mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is valid HMAC input (RFC 2104 pads it with zeros).
  auto empty_key = hmac_sha256({}, {bytes_of("")});
  ASSERT_TRUE(empty_key);
  EXPECT_EQ(to_hex(*empty_key), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, SecureRandomFillsAndDiffers) {
  std::array<std::uint8_t, 32> first{}, second{};
  ASSERT_TRUE(secure_random(first));
  ASSERT_TRUE(secure_random(second));
  EXPECT_NE(first, second);
}

TEST(Crypto, SecretArrayIsWipedOnDestruction) {
  alignas(SecretArray<8>) unsigned char storage[sizeof(SecretArray<8>)];
  auto* secret = new (storage) SecretArray<8>();
  secret->bytes.fill(0xaa);
  secret->~SecretArray<8>();
  for (unsigned char byte : storage) EXPECT_EQ(byte, 0);
}

}  // namespace
}  // namespace zav::session
