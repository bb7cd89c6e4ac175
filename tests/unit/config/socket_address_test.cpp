#include "config/socket_address.h"

#include <gtest/gtest.h>

#include <string>

namespace zav::config {
namespace {

using namespace std::string_literals;

struct Case {
  std::string text;
  // The endpoint as "address port" under each caller's rules; empty when refused.
  std::string configuration;
  std::string connection_code;
};

std::string read(const std::string& text, const SocketAddressRules& rules) {
  const auto endpoint = parse_socket_address(text, rules);
  if (!endpoint) return "";
  return endpoint->address().to_string() + " " + std::to_string(endpoint->port());
}

// Where the two rules part (zones, long ports) and where they agree.
TEST(SocketAddressTest, ConfigurationAndConnectionCodeRules) {
  const Case cases[] = {
      // They differ.
      {"[fe80::1%2]:443", "", "fe80::1 443"},
      {"[2001:db8::1%0]:443", "", "2001:db8::1 443"},
      {"[2001:db8::1%4294967295]:443", "", "2001:db8::1 443"},
      {"192.0.2.1:00000000000443", "", "192.0.2.1 443"},
      {"[2001:db8::1]:00000000000443", "", "2001:db8::1 443"},
      // A zone neither reads.
      {"[fe80::1%eth0]:443", "", ""},
      {"[fe80::1%]:443", "", ""},
      {"[fe80::1%4294967296]:443", "", ""},
      {"[fe80::1%00000000002]:443", "", ""},
      {"[fe80::1%2%3]:443", "", ""},
      // Both read.
      {"192.0.2.1:443", "192.0.2.1 443", "192.0.2.1 443"},
      {"192.0.2.1:0000000443", "192.0.2.1 443", "192.0.2.1 443"},
      {"192.0.2.1:0", "192.0.2.1 0", "192.0.2.1 0"},
      {"[2001:db8::1]:65535", "2001:db8::1 65535", "2001:db8::1 65535"},
      {"[::ffff:192.0.2.1]:443", "::ffff:192.0.2.1 443", "::ffff:192.0.2.1 443"},
      // Both refuse.
      {"192.0.2.1:65536", "", ""},
      {"192.0.2.1:+443", "", ""},
      {"192.0.2.1:", "", ""},
      {"192.0.2.1", "", ""},
      {"192.0.2.1:443:1", "", ""},
      {"192.0.2.01:443", "", ""},
      {"192.0.2.1%2:443", "", ""},
      {"[192.0.2.1]:443", "", ""},
      {"2001:db8::1:443", "", ""},
      {"[2001:db8::1]443", "", ""},
      {"[2001:db8::1]:", "", ""},
      {"example.com:443", "", ""},
      {"192.0.2.1\0junk:443"s, "", ""},
      {"[2001:db8::1\0]:443"s, "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.text, CONFIGURATION_RULES), c.configuration) << c.text;
    EXPECT_EQ(read(c.text, CONNECTION_CODE_RULES), c.connection_code) << c.text;
  }
}

TEST(SocketAddressTest, AddressesFollowTheZoneRule) {
  EXPECT_EQ(parse_ip_address("192.0.2.1", ZoneRule::Refused), boost::asio::ip::make_address("192.0.2.1"));
  EXPECT_EQ(parse_ip_address("2001:db8::1", ZoneRule::Refused), boost::asio::ip::make_address("2001:db8::1"));
  EXPECT_EQ(parse_ip_address("fe80::1%2", ZoneRule::Refused), std::nullopt);
  EXPECT_EQ(parse_ip_address("fe80::1%2", ZoneRule::NumericDropped), boost::asio::ip::make_address("fe80::1"));
  EXPECT_EQ(parse_ip_address("fe80::1%lo", ZoneRule::NumericDropped), std::nullopt);
  EXPECT_EQ(parse_ip_address("192.0.2.1\0"s, ZoneRule::NumericDropped), std::nullopt);
  EXPECT_EQ(parse_ip_address("192.0.2.1/24", ZoneRule::Refused), std::nullopt);
  EXPECT_EQ(parse_ip_address("", ZoneRule::Refused), std::nullopt);
}

}  // namespace
}  // namespace zav::config
