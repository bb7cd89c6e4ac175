#pragma once
// The Windows form of socket protection: IP_UNICAST_IF at level IPPROTO_IP for an IPv4 socket, which
// takes the interface index as a 4-byte value in network byte order, and IPV6_UNICAST_IF at level
// IPPROTO_IPV6 for an IPv6 socket, which takes it in host byte order (little-endian on Windows).
#include <array>
#include <cstdint>

namespace zav::platform::windows {

inline constexpr int IP_LEVEL = 0;
inline constexpr int IP_UNICAST_IF_OPTION = 31;
inline constexpr int IPV6_LEVEL = 41;
inline constexpr int IPV6_UNICAST_IF_OPTION = 31;

struct SocketOption {
  int level;
  int name;
  std::array<std::uint8_t, 4> value;
};

inline std::array<std::uint8_t, 4> unicast_if_option_value(std::uint32_t interface_index) {
  return {static_cast<std::uint8_t>(interface_index >> 24), static_cast<std::uint8_t>(interface_index >> 16),
          static_cast<std::uint8_t>(interface_index >> 8), static_cast<std::uint8_t>(interface_index)};
}

// The option that pins a socket of this address family to the interface.
inline SocketOption unicast_if_option(bool ipv6, std::uint32_t interface_index) {
  if (!ipv6) return {IP_LEVEL, IP_UNICAST_IF_OPTION, unicast_if_option_value(interface_index)};
  return {IPV6_LEVEL, IPV6_UNICAST_IF_OPTION,
          {static_cast<std::uint8_t>(interface_index), static_cast<std::uint8_t>(interface_index >> 8),
           static_cast<std::uint8_t>(interface_index >> 16), static_cast<std::uint8_t>(interface_index >> 24)}};
}

}  // namespace zav::platform::windows
