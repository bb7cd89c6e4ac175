#include "config/native_config.h"

#include <array>
#include <charconv>
#include <set>

#include "common/base64.h"
#include "common/ipv4_ranges.h"
#include "common/text.h"
#include "config/ca_bundle.h"
#include "config/socket_address.h"
#include "protocol/target_address.h"

namespace zav::config {
namespace {

namespace ip = boost::asio::ip;

constexpr std::size_t MAX_RULES = 64;

ConfigError error(ConfigErrorKind kind) { return ConfigError{kind, {}}; }

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <typename Allowed>
bool all_of(std::string_view text, Allowed allowed) {
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

// Decimal digits only, at most ten of them, for a value of at most `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  if (text.size() > 10) return std::nullopt;
  const auto value = parse_digits(text, max);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<ip::address> parse_ip(std::string_view text) { return parse_ip_address(text, CONFIGURATION_RULES.zone); }

bool is_public_v4(const ip::address_v4& address) { return !in_any(CONFIG_NON_PUBLIC_V4, address.to_uint()); }

bool is_public(const ip::address& address) {
  if (address.is_v4()) return is_public_v4(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return is_public_v4(ip::make_address_v4(ip::v4_mapped, v6));
  const auto bytes = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_loopback()) return false;
  if (bytes[0] == 0xff) return false;                            // ff00::/8
  if ((bytes[0] & 0xfe) == 0xfc) return false;                   // fc00::/7
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return false;  // fe80::/10
  return true;
}

// The rules of a target domain (labels of a-z, 0-9 and inner hyphens, 63 and 253 bytes at most);
// capitals count as small letters unless `lower_case_only`.
bool is_dns_name(std::string_view name, bool lower_case_only) {
  if (lower_case_only) return protocol::validate_domain(name).has_value();
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return protocol::validate_domain(lower).has_value();
}

Result<RealityConfig, std::string> read_reality_shape(const Json& value) {
  auto reader = ObjectReader::open(value, "reality");
  if (!reader) return unexpected(reader.error());
  RealityConfig reality;
  auto port = reader->required_unsigned("port", 65535);
  if (!port) return unexpected(port.error());
  reality.port = static_cast<std::uint16_t>(*port);
  for (auto [key, field] : {std::pair{"server_name", &reality.server_name}, std::pair{"public_key", &reality.public_key},
                            std::pair{"short_id", &reality.short_id}, std::pair{"service_name", &reality.service_name}}) {
    auto text = reader->required_string(key);
    if (!text) return unexpected(text.error());
    *field = std::move(*text);
  }
  if (auto done = reader->finish(); !done) return unexpected(done.error());
  return reality;
}

bool reality_is_valid(const RealityConfig& reality) {
  auto key = base64_decode(reality.public_key, Base64Alphabet::UrlSafe, Base64Padding::None);
  if (!key || key->size() != 32) return false;
  if (reality.port == 0) return false;
  if (!is_dns_name(reality.server_name, /*lower_case_only=*/false)) return false;
  const auto& short_id = reality.short_id;
  if (short_id.size() < 2 || short_id.size() > 16 || short_id.size() % 2 != 0 || !all_of(short_id, is_hex)) {
    return false;
  }
  const auto& service = reality.service_name;
  return !service.empty() && service.size() <= 64 &&
         all_of(service, [](char c) { return is_alnum(c) || c == '_' || c == '-'; });
}

struct RawRule {
  std::string id;
  std::string target;  // network or domain
  bool include_subdomains = false;
  RuleProtocol protocol = RuleProtocol::Any;
  std::uint16_t port_start = 0;
  std::uint16_t port_end = 0;
  RuleAction action = RuleAction::Vpn;
  bool enabled = true;
};

Result<RawRule, std::string> read_rule_shape(const Json& value, bool domain_rule) {
  auto reader = ObjectReader::open(value, domain_rule ? "domain route rule" : "manual route rule");
  if (!reader) return unexpected(reader.error());
  RawRule rule;
  auto id = reader->required_string("id");
  if (!id) return unexpected(id.error());
  rule.id = std::move(*id);
  auto target = reader->required_string(domain_rule ? "domain" : "network");
  if (!target) return unexpected(target.error());
  rule.target = std::move(*target);
  if (domain_rule) {
    auto include = reader->required_bool("include_subdomains");
    if (!include) return unexpected(include.error());
    rule.include_subdomains = *include;
  }
  auto protocol = reader->required_choice("protocol", {"any", "tcp", "udp"});
  if (!protocol) return unexpected(protocol.error());
  rule.protocol = static_cast<RuleProtocol>(*protocol);
  auto port_start = reader->required_unsigned("port_start", 65535);
  if (!port_start) return unexpected(port_start.error());
  rule.port_start = static_cast<std::uint16_t>(*port_start);
  auto port_end = reader->required_unsigned("port_end", 65535);
  if (!port_end) return unexpected(port_end.error());
  rule.port_end = static_cast<std::uint16_t>(*port_end);
  auto action = reader->required_choice("action", {"vpn", "direct", "auto", "block"});
  if (!action) return unexpected(action.error());
  rule.action = static_cast<RuleAction>(*action);
  auto enabled = reader->optional_bool("enabled", true);
  if (!enabled) return unexpected(enabled.error());
  rule.enabled = *enabled;
  if (auto done = reader->finish(); !done) return unexpected(done.error());
  return rule;
}

bool is_rule_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && all_of(id, [](char c) { return is_alnum(c) || c == '-' || c == '_'; });
}

// The checks every rule passes, enabled or not: id, unique id, ports, "auto" only with TCP.
bool rule_header_is_valid(const RawRule& rule, std::set<std::string>& seen_ids) {
  if (!is_rule_id(rule.id) || !seen_ids.insert(rule.id).second) return false;
  if (rule.port_start == 0 || rule.port_start > rule.port_end) return false;
  return rule.action != RuleAction::Auto || rule.protocol == RuleProtocol::Tcp;
}

// The enabled rules of `raw`, each made by `make` (nullopt for a rule whose target is invalid),
// or false when there are too many rules or any rule is invalid, enabled or not.
template <typename Rule, typename Make>
bool validate_rules(const std::vector<RawRule>& raw, std::vector<Rule>& out, Make make) {
  if (raw.size() > MAX_RULES) return false;
  std::set<std::string> ids;
  for (const auto& rule : raw) {
    if (!rule_header_is_valid(rule, ids)) return false;
    if (!rule.enabled) continue;
    std::optional<Rule> valid = make(rule);
    if (!valid) return false;
    out.push_back(std::move(*valid));
  }
  return true;
}

bool validate_manual_rules(const std::vector<RawRule>& raw, std::vector<ManualRouteRule>& out) {
  return validate_rules(raw, out, [](const RawRule& rule) -> std::optional<ManualRouteRule> {
    auto network = parse_network(rule.target);
    if (!network) return std::nullopt;
    return ManualRouteRule{*network, rule.port_start, rule.port_end, rule.protocol, rule.action};
  });
}

bool validate_domain_rules(const std::vector<RawRule>& raw, std::vector<DomainRouteRule>& out) {
  return validate_rules(raw, out, [](const RawRule& rule) -> std::optional<DomainRouteRule> {
    auto domain = normalize_domain(rule.target);
    if (!domain) return std::nullopt;
    return DomainRouteRule{std::move(*domain), rule.port_start, rule.port_end, rule.include_subdomains, rule.protocol,
                           rule.action};
  });
}

// The token in the first Base64 variant that decodes: standard padded, standard unpadded, URL-safe
// padded, URL-safe unpadded.
std::optional<std::vector<std::uint8_t>> decode_token(std::string_view text) {
  constexpr std::pair<Base64Alphabet, Base64Padding> variants[] = {
      {Base64Alphabet::Standard, Base64Padding::Required},
      {Base64Alphabet::Standard, Base64Padding::None},
      {Base64Alphabet::UrlSafe, Base64Padding::Required},
      {Base64Alphabet::UrlSafe, Base64Padding::None},
  };
  for (auto [alphabet, padding] : variants) {
    if (auto bytes = base64_decode(text, alphabet, padding)) return bytes;
  }
  return std::nullopt;
}

struct RawConfig {
  std::string server_address;
  std::string server_name;
  std::string token_id;
  std::string token;
  std::string dev_ca_pem_base64;
  std::optional<RealityConfig> reality;
  std::optional<WebTunnelConfig> web_tunnel;
  bool active_active = false;
  RoutingMode routing_mode = RoutingMode::StrictVpn;
  std::vector<RawRule> manual_route_rules;
  std::vector<RawRule> domain_route_rules;

  ~RawConfig() { secure_wipe(token); }
};

Result<void, std::string> read_rules(ObjectReader& reader, std::string_view key, bool domain_rule,
                                     std::vector<RawRule>& out) {
  auto array = reader.optional_array(key);
  if (!array) return unexpected(array.error());
  if (*array == nullptr) return {};
  for (const auto& element : **array) {
    auto rule = read_rule_shape(element, domain_rule);
    if (!rule) return unexpected(rule.error());
    out.push_back(std::move(*rule));
  }
  return {};
}

Result<void, std::string> read_raw_config(const Json& value, RawConfig& raw) {
  auto reader = ObjectReader::open(value, "native configuration");
  if (!reader) return unexpected(reader.error());
  for (auto [key, field] : {std::pair{"server_address", &raw.server_address},
                            std::pair{"server_name", &raw.server_name}, std::pair{"token", &raw.token},
                            std::pair{"dev_ca_pem_base64", &raw.dev_ca_pem_base64}}) {
    auto text = reader->required_string(key);
    if (!text) return unexpected(text.error());
    *field = std::move(*text);
  }
  auto token_id = reader->optional_string("token_id");
  if (!token_id) return unexpected(token_id.error());
  raw.token_id = token_id->value_or("");

  auto reality = reader->optional_object("reality");
  if (!reality) return unexpected(reality.error());
  if (*reality != nullptr) {
    auto shape = read_reality_shape(**reality);
    if (!shape) return unexpected(shape.error());
    raw.reality = std::move(*shape);
  }
  auto web_tunnel = reader->optional_object("web_tunnel");
  if (!web_tunnel) return unexpected(web_tunnel.error());
  if (*web_tunnel != nullptr) {
    auto shape = read_web_tunnel_shape(**web_tunnel);
    if (!shape) return unexpected(shape.error());
    raw.web_tunnel = std::move(*shape);
  }
  auto active_active = reader->optional_bool("active_active", false);
  if (!active_active) return unexpected(active_active.error());
  raw.active_active = *active_active;
  auto mode = reader->optional_choice("routing_mode", {"strict_vpn", "auto_vpn_preferred"}, 0);
  if (!mode) return unexpected(mode.error());
  raw.routing_mode = static_cast<RoutingMode>(*mode);
  if (auto rules = read_rules(*reader, "manual_route_rules", false, raw.manual_route_rules); !rules) return rules;
  if (auto rules = read_rules(*reader, "domain_route_rules", true, raw.domain_route_rules); !rules) return rules;
  return reader->finish();
}

}  // namespace

std::optional<IpNetwork> parse_network(std::string_view text) {
  const auto slash = text.find('/');
  auto address = parse_ip(text.substr(0, slash));
  if (!address) return std::nullopt;
  const std::uint32_t max_prefix = address->is_v4() ? 32 : 128;
  std::uint32_t prefix = max_prefix;
  if (slash != std::string_view::npos) {
    auto parsed = parse_decimal(text.substr(slash + 1), max_prefix);
    if (!parsed) return std::nullopt;  // also refuses a second "/"
    prefix = *parsed;
  }
  // Every bit beyond the prefix must be zero.
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;
  if (address->is_v4()) {
    auto v4 = address->to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
    size = 4;
  } else {
    bytes = address->to_v6().to_bytes();
    size = 16;
  }
  for (std::size_t bit = prefix; bit < size * 8; ++bit) {
    if (bytes[bit / 8] & (0x80 >> (bit % 8))) return std::nullopt;
  }
  return IpNetwork{*address, static_cast<std::uint8_t>(prefix)};
}

std::optional<std::string> normalize_domain(std::string_view text) {
  if (text.empty() || text.size() > 254 || !is_ascii(text)) return std::nullopt;
  if (text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253 || parse_ip(text)) return std::nullopt;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!is_dns_name(lower, /*lower_case_only=*/true)) return std::nullopt;
  return lower;
}

std::string ConfigError::message() const {
  switch (kind) {
    case ConfigErrorKind::InvalidReality: return "REALITY parameters are invalid";
    case ConfigErrorKind::InvalidWebTunnel: return "HTTPS tunnel parameters are invalid";
    case ConfigErrorKind::TooLarge: return "native configuration exceeds 64 KiB";
    case ConfigErrorKind::Json: return "native configuration is not valid UTF-8 JSON: " + json_detail;
    case ConfigErrorKind::InvalidServerAddress:
      return "server_address must be a concrete IP socket address with a non-zero port";
    case ConfigErrorKind::InvalidServerName: return "server_name must be non-empty ASCII and no longer than 253 bytes";
    case ConfigErrorKind::InvalidTokenId: return "token_id must contain 1..=64 bytes";
    case ConfigErrorKind::InvalidToken: return "token must be base64 for exactly 32 bytes";
    case ConfigErrorKind::InvalidCa: return "development CA is invalid or too large";
    case ConfigErrorKind::InvalidManualRouteRules: return "manual route rules are invalid or exceed the 64-rule limit";
    case ConfigErrorKind::InvalidDomainRouteRules: return "domain route rules are invalid or exceed the 64-rule limit";
  }
  return "invalid native configuration";
}

Result<WebTunnelConfig, std::string> read_web_tunnel_shape(const Json& value) {
  auto reader = ObjectReader::open(value, "web_tunnel");
  if (!reader) return unexpected(reader.error());
  WebTunnelConfig web_tunnel;
  auto path = reader->required_string("path");
  if (!path) return unexpected(path.error());
  web_tunnel.path = std::move(*path);
  auto port = reader->optional_unsigned("port", 65535);
  if (!port) return unexpected(port.error());
  if (*port) web_tunnel.port = static_cast<std::uint16_t>(**port);
  auto address = reader->optional_string_or_null("address");
  if (!address) return unexpected(address.error());
  if (*address) {
    auto parsed = parse_ip(**address);
    if (!parsed) return unexpected(std::string("invalid value for field `address` in web_tunnel: expected an IP address"));
    web_tunnel.address = *parsed;
  }
  if (auto done = reader->finish(); !done) return unexpected(done.error());
  return web_tunnel;
}

bool web_tunnel_is_valid(const WebTunnelConfig& web_tunnel) {
  const auto& path = web_tunnel.path;
  if (path.size() < 8 || path.size() > 128 || path.front() != '/') return false;
  if (!all_of(path, [](char c) { return is_alnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~'; })) {
    return false;
  }
  if (web_tunnel.port && *web_tunnel.port == 0) return false;
  return !web_tunnel.address || is_public(*web_tunnel.address);
}

Result<NativeConfig, ConfigError> parse_native_config(std::string_view bytes) {
  if (bytes.size() > MAX_NATIVE_CONFIG_BYTES) return unexpected(error(ConfigErrorKind::TooLarge));

  RawConfig raw;
  {
    auto document = parse_strict_json(bytes);
    if (!document) return unexpected(ConfigError{ConfigErrorKind::Json, document.error()});
    auto shaped = read_raw_config(*document, raw);
    // The parsed document holds the token text too.
    if (document->is_object() && document->contains("token") && document->at("token").is_string()) {
      secure_wipe(document->at("token").get_ref<std::string&>());
    }
    if (!shaped) return unexpected(ConfigError{ConfigErrorKind::Json, shaped.error()});
  }

  if (raw.reality && !reality_is_valid(*raw.reality)) return unexpected(error(ConfigErrorKind::InvalidReality));
  if (raw.web_tunnel && !web_tunnel_is_valid(*raw.web_tunnel)) {
    return unexpected(error(ConfigErrorKind::InvalidWebTunnel));
  }

  NativeConfig config;
  auto server_address = parse_socket_address(raw.server_address, CONFIGURATION_RULES);
  if (!server_address || server_address->port() == 0 || server_address->address().is_unspecified()) {
    return unexpected(error(ConfigErrorKind::InvalidServerAddress));
  }
  config.server_address = *server_address;

  if (raw.server_name.empty() || raw.server_name.size() > 253 || !is_ascii(raw.server_name)) {
    return unexpected(error(ConfigErrorKind::InvalidServerName));
  }
  if (raw.token_id.empty() || raw.token_id.size() > 64) return unexpected(error(ConfigErrorKind::InvalidTokenId));

  auto token = decode_token(raw.token);
  if (!token || token->size() != 32) {
    if (token) secure_wipe(*token);
    return unexpected(error(ConfigErrorKind::InvalidToken));
  }
  config.token = SecretBytes(std::vector<unsigned char>(token->begin(), token->end()));
  secure_wipe(*token);

  if (!validate_manual_rules(raw.manual_route_rules, config.manual_rules)) {
    return unexpected(error(ConfigErrorKind::InvalidManualRouteRules));
  }
  if (!validate_domain_rules(raw.domain_route_rules, config.domain_rules)) {
    return unexpected(error(ConfigErrorKind::InvalidDomainRouteRules));
  }
  auto certificates = read_ca_bundle(raw.dev_ca_pem_base64);
  if (!certificates) return unexpected(error(ConfigErrorKind::InvalidCa));
  config.ca_certificates = std::move(*certificates);

  config.server_name = std::move(raw.server_name);
  config.token_id = std::move(raw.token_id);
  config.reality = std::move(raw.reality);
  config.web_tunnel = std::move(raw.web_tunnel);
  config.active_active = raw.active_active;
  config.routing_mode = raw.routing_mode;
  return config;
}

}  // namespace zav::config
