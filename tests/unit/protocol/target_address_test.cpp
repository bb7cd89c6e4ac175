#include "protocol/target_address.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace zav::protocol {
namespace {

using test::Bytes;

TEST(TargetAddress, EncodesTheDocumentedExamples) {
  EXPECT_EQ(TargetAddress::ipv4({10, 77, 0, 1}, 80).encode().value(), (Bytes{0x01, 0x0a, 0x4d, 0x00, 0x01, 0x00, 0x50}));
  EXPECT_EQ(TargetAddress::domain("a1.b2", 443).encode().value(),
            (Bytes{0x03, 0x05, 'a', '1', '.', 'b', '2', 0x01, 0xbb}));
  std::array<std::uint8_t, 16> v6{};
  v6[0] = 0xfd;
  v6[15] = 0x02;
  const Bytes v6_bytes = TargetAddress::ipv6(v6, 0xfffe).encode().value();
  ASSERT_EQ(v6_bytes.size(), 19u);
  EXPECT_EQ(v6_bytes[0], 0x02);
  EXPECT_EQ(v6_bytes[1], 0xfd);
  EXPECT_EQ(v6_bytes[16], 0x02);
  EXPECT_EQ(v6_bytes[17], 0xff);
  EXPECT_EQ(v6_bytes[18], 0xfe);
}

TEST(TargetAddress, RoundTripsEveryKind) {
  const TargetAddress targets[] = {
      TargetAddress::ipv4({1, 1, 1, 1}, 53),
      TargetAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1),
      TargetAddress::domain("xn--bcher-kva.example", 65535),
      TargetAddress::domain(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(61, 'd'),
                            8080),
  };
  for (const auto& target : targets) {
    auto bytes = target.encode();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    auto decoded = TargetAddress::decode(*bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, target);
  }
}

struct DomainCase {
  std::string name;
  const char* message;  // nullptr: valid
};

TEST(ValidateDomain, RulesInOrderWithExactMessages) {
  const DomainCase cases[] = {
      {"a1.b2", nullptr},
      {"x", nullptr},
      {"a-b.c", nullptr},
      {"", "target domain must not be empty"},
      {std::string(254, 'a'), "target domain length 254 exceeds 253"},
      {"A1.b2", "target domain is not normalized to lowercase ASCII"},
      {"b\xc3\xbc" "cher.de", "target domain must be lowercase ASCII/IDNA at the protocol boundary"},
      {"B\xc3\xbc", "target domain must be lowercase ASCII/IDNA at the protocol boundary"},  // ASCII rule first
      {"a..b", "target domain label 1 is empty"},
      {"a.b.", "target domain label 2 is empty"},
      {".a", "target domain label 0 is empty"},
      {std::string(64, 'a') + ".b", "target domain label 0 length 64 exceeds 63"},
      {"-a.b2", "target domain label 0 starts or ends with a hyphen"},
      {"a.b-", "target domain label 1 starts or ends with a hyphen"},
      {"a_b.c", "target domain label 0 has invalid byte 0x5f at 1"},
      {"ab.c d", "target domain label 1 has invalid byte 0x20 at 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = validate_domain(c.name);
    if (c.message == nullptr) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message(), c.message);
    }
  }
  std::string longest;
  while (longest.size() + 2 <= 253) longest += longest.empty() ? "a" : ".a";
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_TRUE(validate_domain(longest).has_value());
}

TEST(TargetAddress, PortIsCheckedFirstOnEncodeAndLastOnDecode) {
  EXPECT_EQ(TargetAddress::domain("A..b", 0).encode().error().message(), "target port must be non-zero");
  EXPECT_EQ(TargetAddress::ipv4({1, 2, 3, 4}, 0).encode().error().message(), "target port must be non-zero");
  const Bytes bad_name_zero_port = {0x03, 0x04, 'A', '.', '.', 'b', 0x00, 0x00};
  EXPECT_EQ(TargetAddress::decode(bad_name_zero_port).error().message(),
            "target domain is not normalized to lowercase ASCII");
  EXPECT_EQ(TargetAddress::decode(Bytes{0x03, 0x01, 'a', 0x00, 0x00}).error().message(), "target port must be non-zero");
}

struct DecodeCase {
  const char* name;
  Bytes payload;
  const char* message;
};

TEST(TargetAddressDecode, ChecksInOrderWithExactMessages) {
  Bytes long_domain = {0x03, 254};
  long_domain.resize(2 + 254 + 2, 'a');
  const DecodeCase cases[] = {
      {"empty", {}, "target address payload is empty"},
      {"kind only", {0x03}, "target address kind 0x03 requires 4 bytes, got 1"},
      {"short domain", {0x03, 0x05, 0x61}, "target address kind 0x03 requires 9 bytes, got 3"},
      {"zero length", {0x03, 0x00, 0x00, 0x50}, "target domain must not be empty"},
      {"length above 253", long_domain, "target domain length 254 exceeds 253"},
      {"domain with trailing byte", {0x03, 0x01, 'a', 0x00, 0x50, 0x00}, "target address kind 0x03 requires 5 bytes, got 6"},
      {"unknown kind", {0x04, 1, 2, 3}, "unknown target address kind: 0x04"},
      {"kind zero", {0x00}, "unknown target address kind: 0x00"},
      {"IPv4 with 8 bytes", {0x01, 1, 2, 3, 4, 0, 80, 0}, "target address kind 0x01 requires 7 bytes, got 8"},
      {"IPv4 zero port", {0x01, 1, 2, 3, 4, 0, 0}, "target port must be non-zero"},
      {"IPv6 short", {0x02, 1, 2, 3}, "target address kind 0x02 requires 19 bytes, got 4"},
      {"invalid UTF-8", {0x03, 0x02, 0xc3, 0x28, 0x00, 0x50}, "target domain is not valid UTF-8"},
      {"overlong UTF-8", {0x03, 0x02, 0xc0, 0xae, 0x00, 0x50}, "target domain is not valid UTF-8"},
      {"surrogate", {0x03, 0x03, 0xed, 0xa0, 0x80, 0x00, 0x50}, "target domain is not valid UTF-8"},
      {"valid UTF-8, not ASCII", {0x03, 0x02, 0xc3, 0xbc, 0x00, 0x50},
       "target domain must be lowercase ASCII/IDNA at the protocol boundary"},
      {"four-byte UTF-8", {0x03, 0x04, 0xf0, 0x9f, 0x98, 0x80, 0x00, 0x50},
       "target domain must be lowercase ASCII/IDNA at the protocol boundary"},
      {"empty label", {0x03, 0x03, 'a', '.', '.', 0x00, 0x50}, "target domain label 1 is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = TargetAddress::decode(c.payload);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), c.message);
  }
}

}  // namespace
}  // namespace zav::protocol
