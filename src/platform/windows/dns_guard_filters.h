#pragma once
// The Windows DNS guard as data: the engine session and the two blocking filters (IPv4 and IPv6
// connect layers) that the Windows backend hands to the filtering engine. Pure, tested everywhere.
#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

namespace zav::platform::windows {

struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::array<std::uint8_t, 8> data4;
  friend bool operator==(const Guid&, const Guid&) = default;
};

// FWPM_LAYER_ALE_AUTH_CONNECT_V4 / _V6, FWPM_SUBLAYER_UNIVERSAL and the two condition fields.
inline constexpr Guid LAYER_ALE_AUTH_CONNECT_V4{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr Guid LAYER_ALE_AUTH_CONNECT_V6{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
inline constexpr Guid SUBLAYER_UNIVERSAL{0xeebecc03, 0xced4, 0x4380, {0x81, 0x9a, 0x27, 0x34, 0x39, 0x7b, 0x2b, 0x74}};
inline constexpr Guid CONDITION_IP_REMOTE_PORT{0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
inline constexpr Guid CONDITION_IP_LOCAL_INTERFACE{0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};

// The engine session: dynamic (its filters vanish with the handle or the process), a 5000 ms
// transaction wait, no key, no display data; opened with RPC_C_AUTHN_WINNT.
inline constexpr std::uint32_t SESSION_FLAG_DYNAMIC = 0x00000001;
inline constexpr std::uint32_t TRANSACTION_WAIT_MS = 5000;
inline constexpr std::uint32_t RPC_AUTHN_WINNT = 10;

inline constexpr std::uint32_t ACTION_BLOCK = 0x1001;  // FWP_ACTION_BLOCK, terminating
inline constexpr std::u16string_view DNS_GUARD_DISPLAY_NAME = u"ZAV VPN DNS protection";
inline constexpr std::uint16_t DNS_PORT = 53;

enum class MatchType { Equal, NotEqual };

struct FilterCondition {
  Guid field;
  MatchType match;
  std::variant<std::uint16_t, std::uint64_t> value;  // FWP_UINT16 or FWP_UINT64
  friend bool operator==(const FilterCondition&, const FilterCondition&) = default;
};

// No description, key zero (assigned by the system), no flags, no provider, an empty weight.
struct FilterDescription {
  Guid layer;
  Guid sublayer;
  std::u16string_view display_name;
  std::array<FilterCondition, 2> conditions;
  std::uint32_t action;
};

// The IPv4 filter, then the IPv6 filter: remote port 53 and a local interface other than the
// adapter's LUID, both required, block.
std::array<FilterDescription, 2> dns_guard_filters(std::uint64_t adapter_luid);

}  // namespace zav::platform::windows
