#pragma once
// The native configuration: the one JSON line the front-end writes to the core's standard input.
// parse_native_config validates it strictly and completely, in a fixed order, into NativeConfig.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secure_wipe.h"
#include "config/strict_json.h"

namespace zav::config {

enum class ConfigErrorKind {
  InvalidReality,
  InvalidWebTunnel,
  TooLarge,
  Json,
  InvalidServerAddress,
  InvalidServerName,
  InvalidTokenId,
  InvalidToken,
  InvalidCa,
  InvalidManualRouteRules,
  InvalidDomainRouteRules,
};

struct ConfigError {
  ConfigErrorKind kind;
  std::string json_detail;  // the JSON reader's description, for kind Json only

  std::string message() const;
};

struct RealityConfig {
  std::uint16_t port = 0;
  std::string server_name;
  std::string public_key;
  std::string short_id;
  std::string service_name;
};

struct WebTunnelConfig {
  std::string path;
  std::optional<std::uint16_t> port;
  std::optional<boost::asio::ip::address> address;
};

enum class RoutingMode : std::uint8_t { StrictVpn = 0, AutoVpnPreferred = 1 };
enum class RuleProtocol : std::uint8_t { Any = 0, Tcp = 1, Udp = 2 };
enum class RuleAction : std::uint8_t { Vpn = 0, Direct = 1, Auto = 2, Block = 3 };

struct IpNetwork {
  boost::asio::ip::address address;  // all bits beyond the prefix are zero
  std::uint8_t prefix_length = 0;
};

struct ManualRouteRule {
  IpNetwork network;
  std::uint16_t port_start = 0;
  std::uint16_t port_end = 0;
  RuleProtocol protocol = RuleProtocol::Any;
  RuleAction action = RuleAction::Vpn;
};

struct DomainRouteRule {
  std::string domain;  // lower case, no trailing dot
  std::uint16_t port_start = 0;
  std::uint16_t port_end = 0;
  bool include_subdomains = false;
  RuleProtocol protocol = RuleProtocol::Any;
  RuleAction action = RuleAction::Vpn;
};

// Move-only: it owns the 32 token bytes, wiped by wipe_token() and on destruction.
struct NativeConfig {
  std::string server_name;
  std::string token_id;
  std::vector<ManualRouteRule> manual_rules;
  std::vector<DomainRouteRule> domain_rules;
  std::vector<std::vector<std::uint8_t>> ca_certificates;  // DER, 1 to 8, in PEM order
  std::optional<RealityConfig> reality;
  std::optional<WebTunnelConfig> web_tunnel;
  boost::asio::ip::tcp::endpoint server_address;
  SecretBytes token;
  bool active_active = false;
  RoutingMode routing_mode = RoutingMode::StrictVpn;

  void wipe_token() { token.wipe(); }
};

inline constexpr std::size_t MAX_NATIVE_CONFIG_BYTES = 65536;

// Validates the configuration bytes (a trailing line feed is JSON white space).
Result<NativeConfig, ConfigError> parse_native_config(std::string_view bytes);

// The web-tunnel object shape, shared with code preparation: exactly `path`, optional `port` and
// `address`. Shape faults are JSON reader messages; the value rules are checked separately.
Result<WebTunnelConfig, std::string> read_web_tunnel_shape(const nlohmann::json& value);
bool web_tunnel_is_valid(const WebTunnelConfig& web_tunnel);

// A network as the manual route rules write it: an IPv4 or IPv6 address, optionally "/" and a
// prefix length, every bit beyond the prefix zero. No white space.
std::optional<IpNetwork> parse_network(std::string_view text);

// A domain as the domain route rules write it, in its canonical form: ASCII, one trailing dot
// removed, not an IP address, lower case, labels of 1 to 63 letters, digits and "-" (neither
// first nor last), at most 253 bytes.
std::optional<std::string> normalize_domain(std::string_view text);

}  // namespace zav::config
