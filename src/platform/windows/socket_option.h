#pragma once
// The Windows form of socket protection: IP_UNICAST_IF at level IPPROTO_IP takes the interface
// index as a 4-byte value in network byte order.
#include <array>
#include <cstdint>

namespace zav::platform::windows {

inline constexpr int kIpprotoIp = 0;
inline constexpr int kIpUnicastIf = 31;

inline std::array<std::uint8_t, 4> unicast_if_option_value(std::uint32_t interface_index) {
  return {static_cast<std::uint8_t>(interface_index >> 24), static_cast<std::uint8_t>(interface_index >> 16),
          static_cast<std::uint8_t>(interface_index >> 8), static_cast<std::uint8_t>(interface_index)};
}

}  // namespace zav::platform::windows
