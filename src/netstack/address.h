#pragma once
// IP addresses and socket addresses as plain values, so the packet logic needs no socket library.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace zav::netstack {

enum class IpFamily : std::uint8_t { V4 = 4, V6 = 6 };

struct IpAddress {
  IpFamily family = IpFamily::V4;
  // IPv4 addresses use the first four bytes; the rest stay zero so comparison is by value.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v4_from(const std::uint8_t* four_bytes);
  static IpAddress v6_from(const std::uint8_t* sixteen_bytes);

  std::size_t size() const { return family == IpFamily::V4 ? 4 : 16; }
  const std::uint8_t* data() const { return bytes.data(); }
  std::string to_string() const;

  auto operator<=>(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress address;
  std::uint16_t port = 0;

  std::string to_string() const;  // "1.2.3.4:80" or "[::1]:80"
  auto operator<=>(const SocketAddress&) const = default;
};

// False for addresses no packet may come from or go to here: IPv4 0.0.0.0, 255.255.255.255 and
// 224.0.0.0/4; IPv6 :: and ff00::/8.
bool address_usable(const IpAddress& address);

std::size_t hash_value(const SocketAddress& address);

}  // namespace zav::netstack
