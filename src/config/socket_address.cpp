#include "config/socket_address.h"

#include <cstdint>
#include <string>

#include "common/text.h"

namespace zav::config {
namespace {

namespace ip = boost::asio::ip;

constexpr std::size_t MAX_DIGITS = 10;

// Our own reading rather than the system's, which on Windows takes a part with a leading zero.
std::optional<ip::address_v4> parse_v4(std::string_view text) {
  const auto address = parse_dotted_quad(text);
  if (!address) return std::nullopt;
  return ip::address_v4(*address);
}

// Without a zone the address has scope 0, whatever the system's interfaces are called.
std::optional<ip::address_v6> parse_v6(std::string_view text, ZoneRule zone) {
  if (const auto percent = text.find('%'); percent != std::string_view::npos) {
    if (zone == ZoneRule::Refused) return std::nullopt;
    const auto id = text.substr(percent + 1);
    if (id.size() > MAX_DIGITS || !parse_digits(id, UINT32_MAX)) return std::nullopt;
    text = text.substr(0, percent);
  }
  boost::system::error_code ec;
  const auto address = ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<std::uint16_t> parse_port(std::string_view text, PortDigits digits) {
  if (digits == PortDigits::AtMostTen && text.size() > MAX_DIGITS) return std::nullopt;
  const auto port = parse_digits(text, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

}  // namespace

std::optional<ip::address> parse_ip_address(std::string_view text, ZoneRule zone) {
  // The system's parser would stop at a NUL and read only what comes before it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (const auto v4 = parse_v4(text)) return ip::address(*v4);
  if (const auto v6 = parse_v6(text, zone)) return ip::address(*v6);
  return std::nullopt;
}

std::optional<ip::tcp::endpoint> parse_socket_address(std::string_view text, const SocketAddressRules& rules) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<ip::address> address;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    if (const auto v6 = parse_v6(text.substr(1, close - 1), rules.zone)) address = *v6;
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (const auto v4 = parse_v4(text.substr(0, colon))) address = *v4;
    port = text.substr(colon + 1);
  }
  const auto number = parse_port(port, rules.port_digits);
  if (!address || !number) return std::nullopt;
  return ip::tcp::endpoint(*address, *number);
}

}  // namespace zav::config
