#include "netstack/address.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cstring>

namespace zav::netstack {

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress address;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

IpAddress IpAddress::v4_from(const std::uint8_t* four_bytes) {
  IpAddress address;
  std::memcpy(address.bytes.data(), four_bytes, 4);
  return address;
}

IpAddress IpAddress::v6_from(const std::uint8_t* sixteen_bytes) {
  IpAddress address;
  address.family = IpFamily::V6;
  std::memcpy(address.bytes.data(), sixteen_bytes, 16);
  return address;
}

// Asio's text forms are those of inet_ntop, on every system.
std::string IpAddress::to_string() const {
  if (family == IpFamily::V4) {
    return boost::asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string();
  }
  boost::asio::ip::address_v6::bytes_type v6;
  std::memcpy(v6.data(), bytes.data(), v6.size());
  return boost::asio::ip::address_v6(v6).to_string();
}

std::string SocketAddress::to_string() const {
  if (address.family == IpFamily::V4) return address.to_string() + ":" + std::to_string(port);
  return "[" + address.to_string() + "]:" + std::to_string(port);
}

bool address_usable(const IpAddress& address) {
  const auto& b = address.bytes;
  if (address.family == IpFamily::V4) {
    std::uint32_t value = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    return value != 0 && value != 0xffffffffu && (b[0] & 0xf0) != 0xe0;
  }
  if (b[0] == 0xff) return false;
  for (std::uint8_t byte : b) {
    if (byte != 0) return true;
  }
  return false;
}

std::size_t hash_value(const SocketAddress& address) {
  // FNV-1a over the bytes that matter; the map key adds the second address.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint8_t byte) {
    h ^= byte;
    h *= 1099511628211ull;
  };
  for (std::size_t i = 0; i < address.address.size(); ++i) mix(address.address.bytes[i]);
  mix(static_cast<std::uint8_t>(address.port >> 8));
  mix(static_cast<std::uint8_t>(address.port));
  return static_cast<std::size_t>(h);
}

}  // namespace zav::netstack
