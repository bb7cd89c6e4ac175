#include "common/ipv4_ranges.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <string>

namespace zav {
namespace {

std::uint32_t v4(const std::string& text) { return boost::asio::ip::make_address_v4(text).to_uint(); }

TEST(Ipv4Ranges, NetworksMatchTheirWholeRangeAndNothingBeside) {
  EXPECT_TRUE(contains({0, 0}, v4("203.0.113.9")));  // /0 holds every address
  EXPECT_TRUE(contains({0, 0}, v4("255.255.255.255")));
  EXPECT_TRUE(contains({0xac100000, 12}, v4("172.31.255.255")));
  EXPECT_FALSE(contains({0xac100000, 12}, v4("172.32.0.0")));
  EXPECT_FALSE(contains({0xac100000, 12}, v4("172.15.255.255")));
  EXPECT_TRUE(contains({0xffffffff, 32}, v4("255.255.255.255")));
  EXPECT_FALSE(contains({0xffffffff, 32}, v4("255.255.255.254")));
}

// Each list guards its own input, so the same address may pass one and not another.
TEST(Ipv4Ranges, EachListRefusesItsOwnAddresses) {
  struct Case {
    const char* address;
    bool config_refuses;
    bool code_refuses;
    bool alternate_refuses;
  };
  const Case cases[] = {
      {"203.0.113.10", false, false, false},   {"0.0.0.0", true, true, true},
      {"0.1.2.3", true, false, false},         {"10.255.0.1", true, true, true},
      {"100.64.0.1", true, false, false},      {"127.0.0.1", true, true, true},
      {"169.254.1.1", true, true, true},       {"172.16.0.1", true, true, true},
      {"192.168.1.1", true, true, true},       {"224.0.0.1", true, true, false},
      {"240.0.0.1", false, false, false},        {"255.255.255.255", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(in_any(CONFIG_NON_PUBLIC_V4, v4(c.address)), c.config_refuses);
    EXPECT_EQ(in_any(CODE_NON_PUBLIC_V4, v4(c.address)), c.code_refuses);
    EXPECT_EQ(in_any(ALTERNATE_ENDPOINT_REFUSED_V4, v4(c.address)), c.alternate_refuses);
  }
}

}  // namespace
}  // namespace zav
