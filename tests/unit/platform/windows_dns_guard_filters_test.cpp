#include "platform/windows/dns_guard_filters.h"

#include <gtest/gtest.h>

#include <string>

namespace zav::platform::windows {
namespace {

// A GUID from its text form, "c38d57d1-05a7-4c33-904f-7fbceee60e82", so that the expected values
// below are the documented numbers and not the constants under test.
Guid guid(const std::string& text) {
  const auto hex = [&](std::size_t at, std::size_t digits) { return std::stoull(text.substr(at, digits), nullptr, 16); };
  Guid parsed{static_cast<std::uint32_t>(hex(0, 8)), static_cast<std::uint16_t>(hex(9, 4)),
              static_cast<std::uint16_t>(hex(14, 4)), {}};
  parsed.data4[0] = static_cast<std::uint8_t>(hex(19, 2));
  parsed.data4[1] = static_cast<std::uint8_t>(hex(21, 2));
  for (std::size_t i = 0; i < 6; ++i) parsed.data4[2 + i] = static_cast<std::uint8_t>(hex(24 + 2 * i, 2));
  return parsed;
}

TEST(WindowsDnsGuardFiltersTest, TwoConnectLayerBlocksForPort53OffTheAdapter) {
  const auto filters = dns_guard_filters(0x0123456789ABCDEFull);
  EXPECT_EQ(filters[0].layer, guid("c38d57d1-05a7-4c33-904f-7fbceee60e82"));
  EXPECT_EQ(filters[1].layer, guid("4a72393b-319f-44bc-84c3-ba54dcb3b6b4"));
  for (const auto& filter : filters) {
    EXPECT_EQ(filter.sublayer, guid("eebecc03-ced4-4380-819a-2734397b2b74"));
    EXPECT_EQ(filter.display_name, u"ZAV VPN DNS protection");
    EXPECT_EQ(filter.action, 0x1001u);
    EXPECT_EQ(filter.conditions[0], (FilterCondition{guid("c35a604d-d22b-4e1a-91b4-68f674ee674b"), MatchType::Equal,
                                                     std::uint16_t{53}}));
    EXPECT_EQ(filter.conditions[1], (FilterCondition{guid("4cd62a49-59c3-4969-b7f3-bda5d32890a4"), MatchType::NotEqual,
                                                     std::uint64_t{0x0123456789ABCDEFull}}));
  }
}

TEST(WindowsDnsGuardFiltersTest, TheEngineSessionIsDynamicWithA5SecondTransactionWait) {
  EXPECT_EQ(SESSION_FLAG_DYNAMIC, 0x00000001u);
  EXPECT_EQ(TRANSACTION_WAIT_MS, 5000u);
  EXPECT_EQ(RPC_AUTHN_WINNT, 10u);
}

}  // namespace
}  // namespace zav::platform::windows
