#pragma once
// IPv4 networks as data, and the three lists of addresses the client refuses in different places.
// The lists differ on purpose: each guards a different input, so each is a named table here rather
// than a copy of the matcher where it is used.
#include <cstdint>
#include <span>

namespace zav {

struct Ipv4Network {
  std::uint32_t address;  // host order, the network's first address
  int prefix;             // 0..32
  friend constexpr bool operator==(const Ipv4Network&, const Ipv4Network&) = default;
};

// The mask of a prefix length 0..32, e.g. 0xffffff00 for 24.
constexpr std::uint32_t prefix_mask(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

// Whether `address` (host order) lies in `network`. A network with host bits set holds nothing.
constexpr bool contains(Ipv4Network network, std::uint32_t address) {
  return (address & prefix_mask(network.prefix)) == network.address;
}

// Whether `address` lies in any of `networks`.
constexpr bool in_any(std::span<const Ipv4Network> networks, std::uint32_t address) {
  for (const auto& network : networks) {
    if (contains(network, address)) return true;
  }
  return false;
}

// Not public for a configured address (web tunnel address): "this network", private, shared,
// loopback, link-local, multicast, and the limited broadcast.
inline constexpr Ipv4Network CONFIG_NON_PUBLIC_V4[] = {
    {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16},
    {0xac100000, 12}, {0xc0a80000, 16}, {0xe0000000, 4},  {0xffffffff, 32},
};

// Not public for a connection code's server endpoint: the unspecified address and the limited
// broadcast, private, loopback, link-local and multicast.
inline constexpr Ipv4Network CODE_NON_PUBLIC_V4[] = {
    {0x00000000, 32}, {0xffffffff, 32}, {0x0a000000, 8},  {0x7f000000, 8},
    {0xa9fe0000, 16}, {0xac100000, 12}, {0xc0a80000, 16}, {0xe0000000, 4},
};

// Never an alternate HTTPS endpoint: the unspecified address, private, loopback and link-local.
inline constexpr Ipv4Network ALTERNATE_ENDPOINT_REFUSED_V4[] = {
    {0x00000000, 32}, {0x0a000000, 8}, {0x7f000000, 8}, {0xac100000, 12}, {0xc0a80000, 16}, {0xa9fe0000, 16},
};

}  // namespace zav
