#include "platform/windows/dns_guard_filters.h"

namespace zav::platform::windows {

std::array<FilterDescription, 2> dns_guard_filters(std::uint64_t adapter_luid) {
  const std::array<FilterCondition, 2> conditions{{
      {kConditionIpRemotePort, MatchType::Equal, kDnsPort},
      {kConditionIpLocalInterface, MatchType::NotEqual, adapter_luid},
  }};
  return {{
      {kLayerAleAuthConnectV4, kSublayerUniversal, kDnsGuardDisplayName, conditions, kActionBlock},
      {kLayerAleAuthConnectV6, kSublayerUniversal, kDnsGuardDisplayName, conditions, kActionBlock},
  }};
}

}  // namespace zav::platform::windows
