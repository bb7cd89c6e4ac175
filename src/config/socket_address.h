#pragma once
// IP addresses and socket addresses as the configuration and the connection codes write them:
// "a.b.c.d", "v6", "a.b.c.d:port" and "[v6]:port". The two differ in the zone after an IPv6 address
// and in the length of the port, so each names its rules.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string_view>

namespace zav::config {

// What a "%zone" after an IPv6 address does.
enum class ZoneRule {
  // The address is refused: an address that needs a zone names no server.
  Refused,
  // A numeric zone (one to ten digits, at most 2^32 - 1) is read and dropped; any other refuses
  // the address.
  NumericDropped,
};

// How many digits the port may have (leading zeros count).
enum class PortDigits { AtMostTen, Any };

struct SocketAddressRules {
  ZoneRule zone;
  PortDigits port_digits;
};

// The native configuration's server, DNS and web-tunnel addresses and route networks.
inline constexpr SocketAddressRules CONFIGURATION_RULES{ZoneRule::Refused, PortDigits::AtMostTen};
// A connection code's server address.
inline constexpr SocketAddressRules CONNECTION_CODE_RULES{ZoneRule::NumericDropped, PortDigits::Any};

// A dotted quad or an IPv6 address under `zone`; nullopt for anything else, a text with a NUL
// included.
std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text, ZoneRule zone);

// "a.b.c.d:port" or "[v6]:port", the port 0 to 65535 in decimal digits; nullopt for anything else.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text,
                                                                   const SocketAddressRules& rules);

}  // namespace zav::config
