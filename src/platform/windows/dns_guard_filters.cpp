#include "platform/windows/dns_guard_filters.h"

namespace zav::platform::windows {

std::array<FilterDescription, 2> dns_guard_filters(std::uint64_t adapter_luid) {
  const std::array<FilterCondition, 2> conditions{{
      {CONDITION_IP_REMOTE_PORT, MatchType::Equal, DNS_PORT},
      {CONDITION_IP_LOCAL_INTERFACE, MatchType::NotEqual, adapter_luid},
  }};
  return {{
      {LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER_UNIVERSAL, DNS_GUARD_DISPLAY_NAME, conditions, ACTION_BLOCK},
      {LAYER_ALE_AUTH_CONNECT_V6, SUBLAYER_UNIVERSAL, DNS_GUARD_DISPLAY_NAME, conditions, ACTION_BLOCK},
  }};
}

}  // namespace zav::platform::windows
