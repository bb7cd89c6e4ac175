#include "platform/windows/dns_guard_filters.h"

#include <gtest/gtest.h>

namespace zav::platform::windows {
namespace {

TEST(WindowsDnsGuardFiltersTest, TwoConnectLayerBlocksForPort53OffTheAdapter) {
  const auto filters = dns_guard_filters(0x0123456789ABCDEFull);
  EXPECT_EQ(filters[0].layer, LAYER_ALE_AUTH_CONNECT_V4);
  EXPECT_EQ(filters[1].layer, LAYER_ALE_AUTH_CONNECT_V6);
  EXPECT_EQ(LAYER_ALE_AUTH_CONNECT_V4.data1, 0xc38d57d1u);
  EXPECT_EQ(LAYER_ALE_AUTH_CONNECT_V6.data4[7], 0xb4);
  for (const auto& filter : filters) {
    EXPECT_EQ(filter.sublayer, SUBLAYER_UNIVERSAL);
    EXPECT_EQ(filter.display_name, u"ZAV VPN DNS protection");
    EXPECT_EQ(filter.action, 0x1001u);
    EXPECT_EQ(filter.conditions[0], (FilterCondition{CONDITION_IP_REMOTE_PORT, MatchType::Equal, std::uint16_t{53}}));
    EXPECT_EQ(filter.conditions[1], (FilterCondition{CONDITION_IP_LOCAL_INTERFACE, MatchType::NotEqual,
                                                     std::uint64_t{0x0123456789ABCDEFull}}));
  }
}

}  // namespace
}  // namespace zav::platform::windows
