#include "config/native_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/base64.h"
#include "test_certificates.h"

namespace zav::config {
namespace {

std::string base64_of(std::string_view text) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, Base64Alphabet::Standard,
                       Base64Padding::Required);
}

const std::string& ca_pem() {
  static const std::string pem = test::make_self_signed_ca("ZAV test CA").certificate_pem;
  return pem;
}

std::vector<std::uint8_t> token_bytes() {
  std::vector<std::uint8_t> token(32);
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xf0 + i);
  return token;
}

Json manual_rule(std::string id, std::string network) {
  return {{"id", id}, {"network", network}, {"protocol", "tcp"}, {"port_start", 1}, {"port_end", 65535},
          {"action", "direct"}};
}

Json domain_rule(std::string id, std::string domain) {
  return {{"id", id}, {"domain", domain}, {"include_subdomains", true}, {"protocol", "any"}, {"port_start", 443},
          {"port_end", 443}, {"action", "vpn"}};
}

Json baseline() {
  return {
      {"server_address", "203.0.113.7:443"},
      {"server_name", "vpn.example.com"},
      {"token_id", "device-1"},
      {"token", base64_encode(token_bytes(), Base64Alphabet::Standard, Base64Padding::Required)},
      {"dev_ca_pem_base64", base64_of(ca_pem())},
      {"reality", {{"port", 443}, {"server_name", "cdn.example.org"},
                   {"public_key", base64_encode(token_bytes(), Base64Alphabet::UrlSafe, Base64Padding::None)},
                   {"short_id", "0a1B"}, {"service_name", "grpc_svc-1"}}},
      {"web_tunnel", {{"path", "/tunnel/v1"}, {"port", 8443}, {"address", "8.8.8.8"}}},
      {"active_active", true},
      {"routing_mode", "auto_vpn_preferred"},
      {"manual_route_rules", Json::array({manual_rule("office", "10.0.0.0/8")})},
      {"domain_route_rules", Json::array({domain_rule("Mail", "Mail.Example.COM.")})},
  };
}

Result<NativeConfig, ConfigError> parse(const Json& document) { return parse_native_config(document.dump() + "\n"); }

TEST(NativeConfig, BaselineIsAcceptedWithEveryField) {
  auto config = parse(baseline());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->server_address.address().to_string(), "203.0.113.7");
  EXPECT_EQ(config->server_address.port(), 443);
  EXPECT_EQ(config->server_name, "vpn.example.com");
  EXPECT_EQ(config->token_id, "device-1");
  EXPECT_EQ(config->token.bytes(), token_bytes());
  ASSERT_EQ(config->ca_certificates.size(), 1u);
  ASSERT_TRUE(config->reality);
  EXPECT_EQ(config->reality->short_id, "0a1B");
  ASSERT_TRUE(config->web_tunnel);
  EXPECT_EQ(config->web_tunnel->port, 8443);
  EXPECT_TRUE(config->active_active);
  EXPECT_EQ(config->routing_mode, RoutingMode::AutoVpnPreferred);
  ASSERT_EQ(config->manual_rules.size(), 1u);
  EXPECT_EQ(config->manual_rules[0].network.prefix_length, 8);
  EXPECT_EQ(config->manual_rules[0].protocol, RuleProtocol::Tcp);
  EXPECT_EQ(config->manual_rules[0].action, RuleAction::Direct);
  ASSERT_EQ(config->domain_rules.size(), 1u);
  EXPECT_EQ(config->domain_rules[0].domain, "mail.example.com");
  EXPECT_TRUE(config->domain_rules[0].include_subdomains);

  config->wipe_token();
  EXPECT_TRUE(config->token.empty());
}

TEST(NativeConfig, MinimalConfigurationTakesDefaults) {
  Json document = baseline();
  for (auto key : {"reality", "web_tunnel", "active_active", "routing_mode", "manual_route_rules", "domain_route_rules"}) {
    document.erase(key);
  }
  document["reality"] = nullptr;
  auto config = parse(document);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_FALSE(config->reality);
  EXPECT_FALSE(config->web_tunnel);
  EXPECT_FALSE(config->active_active);
  EXPECT_EQ(config->routing_mode, RoutingMode::StrictVpn);
  EXPECT_TRUE(config->manual_rules.empty());
}

struct Mutation {
  const char* name;
  std::function<void(Json&)> apply;
  std::optional<ConfigErrorKind> expected;  // nullopt: still valid
};

std::vector<Json> rules(int count, bool domain) {
  std::vector<Json> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(domain ? domain_rule("r" + std::to_string(i), "example.com")
                         : manual_rule("r" + std::to_string(i), "192.0.2.0/24"));
  }
  return out;
}

std::string token_text(std::size_t size, Base64Alphabet alphabet, Base64Padding padding) {
  std::vector<std::uint8_t> bytes(size, 0xfb);
  return base64_encode(bytes, alphabet, padding);
}

using K = ConfigErrorKind;

const Mutation MUTATIONS[] = {
    // shape
    {"unknown top-level key", [](Json& j) { j["extra"] = 1; }, K::Json},
    {"unknown key in web_tunnel", [](Json& j) { j["web_tunnel"]["extra"] = 1; }, K::Json},
    {"unknown key in reality", [](Json& j) { j["reality"]["extra"] = 1; }, K::Json},
    {"unknown key in a rule", [](Json& j) { j["manual_route_rules"][0]["extra"] = 1; }, K::Json},
    {"token missing", [](Json& j) { j.erase("token"); }, K::Json},
    {"CA missing", [](Json& j) { j.erase("dev_ca_pem_base64"); }, K::Json},
    {"token_id missing", [](Json& j) { j.erase("token_id"); }, K::InvalidTokenId},
    {"wrong type", [](Json& j) { j["active_active"] = "yes"; }, K::Json},
    {"unknown routing mode", [](Json& j) { j["routing_mode"] = "Strict_VPN"; }, K::Json},
    {"port out of range", [](Json& j) { j["reality"]["port"] = 65536; }, K::Json},
    {"negative port", [](Json& j) { j["reality"]["port"] = -1; }, K::Json},
    {"fractional port", [](Json& j) { j["web_tunnel"]["port"] = 443.5; }, K::Json},
    {"web tunnel address not an address", [](Json& j) { j["web_tunnel"]["address"] = "example.com"; }, K::Json},
    // REALITY
    {"REALITY short id odd", [](Json& j) { j["reality"]["short_id"] = "abc"; }, K::InvalidReality},
    {"REALITY short id 18 digits", [](Json& j) { j["reality"]["short_id"] = std::string(18, 'a'); }, K::InvalidReality},
    {"REALITY short id 16 digits", [](Json& j) { j["reality"]["short_id"] = std::string(16, 'F'); }, std::nullopt},
    {"REALITY empty service", [](Json& j) { j["reality"]["service_name"] = ""; }, K::InvalidReality},
    {"REALITY port 0", [](Json& j) { j["reality"]["port"] = 0; }, K::InvalidReality},
    {"REALITY key 31 bytes", [](Json& j) { j["reality"]["public_key"] = token_text(31, Base64Alphabet::UrlSafe, Base64Padding::None); }, K::InvalidReality},
    {"REALITY trailing dot", [](Json& j) { j["reality"]["server_name"] = "cdn.example.org."; }, K::InvalidReality},
    {"REALITY label hyphen", [](Json& j) { j["reality"]["server_name"] = "-cdn.example.org"; }, K::InvalidReality},
    // web tunnel
    {"web path 7 bytes", [](Json& j) { j["web_tunnel"]["path"] = "/abcdef"; }, K::InvalidWebTunnel},
    {"web path 128 bytes", [](Json& j) { j["web_tunnel"]["path"] = "/" + std::string(127, 'a'); }, std::nullopt},
    {"web path 129 bytes", [](Json& j) { j["web_tunnel"]["path"] = "/" + std::string(128, 'a'); }, K::InvalidWebTunnel},
    {"web path without slash", [](Json& j) { j["web_tunnel"]["path"] = "tunnel/v1x"; }, K::InvalidWebTunnel},
    {"web path bad character", [](Json& j) { j["web_tunnel"]["path"] = "/tunnel?v=1"; }, K::InvalidWebTunnel},
    {"web private address", [](Json& j) { j["web_tunnel"]["address"] = "192.168.1.1"; }, K::InvalidWebTunnel},
    {"web CGNAT address", [](Json& j) { j["web_tunnel"]["address"] = "100.64.0.1"; }, K::InvalidWebTunnel},
    {"web mapped private address", [](Json& j) { j["web_tunnel"]["address"] = "::ffff:10.1.2.3"; }, K::InvalidWebTunnel},
    {"web link-local v6", [](Json& j) { j["web_tunnel"]["address"] = "fe80::1"; }, K::InvalidWebTunnel},
    {"web public v6", [](Json& j) { j["web_tunnel"]["address"] = "2001:db8::1"; }, std::nullopt},
    {"web port 0", [](Json& j) { j["web_tunnel"]["port"] = 0; }, K::InvalidWebTunnel},
    {"web port absent", [](Json& j) { j["web_tunnel"].erase("port"); }, std::nullopt},
    // server address, name, token id, token
    {"unspecified server", [](Json& j) { j["server_address"] = "0.0.0.0:443"; }, K::InvalidServerAddress},
    {"server port 0", [](Json& j) { j["server_address"] = "203.0.113.7:0"; }, K::InvalidServerAddress},
    {"server host name", [](Json& j) { j["server_address"] = "vpn.example.com:443"; }, K::InvalidServerAddress},
    {"server without port", [](Json& j) { j["server_address"] = "203.0.113.7"; }, K::InvalidServerAddress},
    {"server v6 is parsed", [](Json& j) { j["server_address"] = "[2001:db8::1]:443"; }, std::nullopt},
    {"server v6 unspecified", [](Json& j) { j["server_address"] = "[::]:443"; }, K::InvalidServerAddress},
    {"name 253 bytes", [](Json& j) { j["server_name"] = std::string(253, 'a'); }, std::nullopt},
    {"name 254 bytes", [](Json& j) { j["server_name"] = std::string(254, 'a'); }, K::InvalidServerName},
    {"name empty", [](Json& j) { j["server_name"] = ""; }, K::InvalidServerName},
    {"name non-ASCII", [](Json& j) { j["server_name"] = "vpn.\xc3\xa9xample.com"; }, K::InvalidServerName},
    {"token id 65 bytes", [](Json& j) { j["token_id"] = std::string(65, 'x'); }, K::InvalidTokenId},
    {"token URL-safe unpadded", [](Json& j) { j["token"] = token_text(32, Base64Alphabet::UrlSafe, Base64Padding::None); }, std::nullopt},
    {"token standard unpadded", [](Json& j) { j["token"] = token_text(32, Base64Alphabet::Standard, Base64Padding::None); }, std::nullopt},
    {"token 31 bytes", [](Json& j) { j["token"] = token_text(31, Base64Alphabet::Standard, Base64Padding::Required); }, K::InvalidToken},
    {"token 33 bytes", [](Json& j) { j["token"] = token_text(33, Base64Alphabet::UrlSafe, Base64Padding::Required); }, K::InvalidToken},
    {"token not Base64", [](Json& j) { j["token"] = "not base64!"; }, K::InvalidToken},
    // rules
    {"64 manual rules", [](Json& j) { j["manual_route_rules"] = rules(64, false); }, std::nullopt},
    {"65 manual rules", [](Json& j) { j["manual_route_rules"] = rules(65, false); }, K::InvalidManualRouteRules},
    {"65 domain rules", [](Json& j) { j["domain_route_rules"] = rules(65, true); }, K::InvalidDomainRouteRules},
    {"ids differ in case", [](Json& j) { j["manual_route_rules"].push_back(manual_rule("OFFICE", "10.0.0.0/8")); }, std::nullopt},
    {"duplicate id", [](Json& j) { j["manual_route_rules"].push_back(manual_rule("office", "10.0.0.0/8")); }, K::InvalidManualRouteRules},
    {"duplicate id of a disabled rule", [](Json& j) {
       auto rule = manual_rule("office", "10.0.0.0/8");
       rule["enabled"] = false;
       j["manual_route_rules"].push_back(rule);
     }, K::InvalidManualRouteRules},
    {"disabled rule with a bad network", [](Json& j) {
       auto rule = manual_rule("other", "not-an-address");
       rule["enabled"] = false;
       j["manual_route_rules"].push_back(rule);
     }, std::nullopt},
    {"enabled rule with a bad network", [](Json& j) { j["manual_route_rules"].push_back(manual_rule("other", "not-an-address")); }, K::InvalidManualRouteRules},
    {"host bits set", [](Json& j) { j["manual_route_rules"][0]["network"] = "10.0.0.1/8"; }, K::InvalidManualRouteRules},
    {"prefix too long", [](Json& j) { j["manual_route_rules"][0]["network"] = "10.0.0.0/33"; }, K::InvalidManualRouteRules},
    {"two slashes", [](Json& j) { j["manual_route_rules"][0]["network"] = "10.0.0.0/8/8"; }, K::InvalidManualRouteRules},
    {"NUL after the address", [](Json& j) { j["manual_route_rules"][0]["network"] = std::string("10.0.0.0\0x/8", 12); }, K::InvalidManualRouteRules},
    {"NUL in the server address", [](Json& j) { j["server_address"] = std::string("203.0.113.7\0x:443", 17); }, K::InvalidServerAddress},
    {"v6 network", [](Json& j) { j["manual_route_rules"][0]["network"] = "2001:db8::/32"; }, std::nullopt},
    {"bare address", [](Json& j) { j["manual_route_rules"][0]["network"] = "198.51.100.4"; }, std::nullopt},
    {"auto with udp", [](Json& j) { j["manual_route_rules"][0]["action"] = "auto"; j["manual_route_rules"][0]["protocol"] = "udp"; }, K::InvalidManualRouteRules},
    {"auto with any", [](Json& j) { j["domain_route_rules"][0]["action"] = "auto"; }, K::InvalidDomainRouteRules},
    {"auto with tcp", [](Json& j) { j["manual_route_rules"][0]["action"] = "auto"; }, std::nullopt},
    {"port_start 0", [](Json& j) { j["manual_route_rules"][0]["port_start"] = 0; }, K::InvalidManualRouteRules},
    {"port_start above end", [](Json& j) { j["domain_route_rules"][0]["port_start"] = 444; }, K::InvalidDomainRouteRules},
    {"bad id character", [](Json& j) { j["manual_route_rules"][0]["id"] = "office.1"; }, K::InvalidManualRouteRules},
    {"domain is an address", [](Json& j) { j["domain_route_rules"][0]["domain"] = "192.0.2.1"; }, K::InvalidDomainRouteRules},
    {"domain two trailing dots", [](Json& j) { j["domain_route_rules"][0]["domain"] = "example.com.."; }, K::InvalidDomainRouteRules},
    {"domain underscore", [](Json& j) { j["domain_route_rules"][0]["domain"] = "my_host.example.com"; }, K::InvalidDomainRouteRules},
    // CA
    {"CA empty", [](Json& j) { j["dev_ca_pem_base64"] = ""; }, K::InvalidCa},
    {"CA nine certificates", [](Json& j) {
       std::string pem;
       for (int i = 0; i < 9; ++i) pem += ca_pem();
       j["dev_ca_pem_base64"] = base64_of(pem);
     }, K::InvalidCa},
    {"CA eight certificates", [](Json& j) {
       std::string pem;
       for (int i = 0; i < 8; ++i) pem += ca_pem();
       j["dev_ca_pem_base64"] = base64_of(pem);
     }, std::nullopt},
    {"CA unpadded", [](Json& j) {
       std::string text = base64_of(ca_pem() + "x");
       while (text.back() == '=') text.pop_back();
       j["dev_ca_pem_base64"] = text;
     }, K::InvalidCa},
    {"CA not PEM", [](Json& j) { j["dev_ca_pem_base64"] = base64_of("hello"); }, K::InvalidCa},
    {"CA with a private key", [](Json& j) {
       j["dev_ca_pem_base64"] = base64_of(ca_pem() + test::make_self_signed_ca("other").private_key_pem);
     }, K::InvalidCa},
    {"CA with surrounding text", [](Json& j) { j["dev_ca_pem_base64"] = base64_of("Test CA\n" + ca_pem() + "end\n"); }, std::nullopt},
    {"CA corrupt body", [](Json& j) {
       std::string pem = ca_pem();
       pem[pem.size() / 2] = pem[pem.size() / 2] == 'A' ? 'B' : 'A';
       j["dev_ca_pem_base64"] = base64_of(pem);
     }, K::InvalidCa},
    // order: earlier checks win
    {"REALITY before server address", [](Json& j) { j["reality"]["port"] = 0; j["server_address"] = "x"; }, K::InvalidReality},
    {"web tunnel before server address", [](Json& j) { j["web_tunnel"]["port"] = 0; j["server_address"] = "x"; }, K::InvalidWebTunnel},
    {"token before rules", [](Json& j) { j["token"] = "x"; j["manual_route_rules"] = rules(65, false); }, K::InvalidToken},
    {"rules before CA", [](Json& j) { j["dev_ca_pem_base64"] = ""; j["domain_route_rules"] = rules(65, true); }, K::InvalidDomainRouteRules},
};

TEST(NativeConfig, MutationsGiveTheirKind) {
  for (const auto& mutation : MUTATIONS) {
    Json document = baseline();
    mutation.apply(document);
    auto config = parse(document);
    if (!mutation.expected) {
      EXPECT_TRUE(config) << mutation.name << ": " << config.error().message();
    } else if (config) {
      ADD_FAILURE() << mutation.name << ": accepted";
    } else {
      EXPECT_EQ(config.error().kind, *mutation.expected) << mutation.name << ": " << config.error().message();
    }
  }
}

TEST(NativeConfig, RawTextFaults) {
  const std::string valid = baseline().dump();
  struct Case {
    const char* name;
    std::string text;
    ConfigErrorKind expected;
  };
  const Case cases[] = {
      {"duplicate top-level key", "{\"server_name\":\"a\"," + valid.substr(1), K::Json},
      {"duplicate nested key", valid.substr(0, valid.size() - 1) + ",\"web_tunnel\":{\"path\":\"/abcdefgh\",\"path\":\"/abcdefgh\"}}", K::Json},
      {"byte order mark inside", "\xEF\xBB\xBF" + valid, K::Json},
      {"invalid UTF-8 in a string", "{\"server_name\":\"\xff\"}", K::Json},
      {"two values", valid + " {}", K::Json},
      {"NUL after the value", valid + std::string("\0garbage", 8), K::Json},
      {"NUL after the line feed", valid + std::string("\n\0", 2), K::Json},
      {"not an object", "[1,2]", K::Json},
      {"too large", valid + std::string(65537 - valid.size(), ' '), K::TooLarge},
  };
  for (const auto& c : cases) {
    auto config = parse_native_config(c.text);
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().kind, c.expected) << c.name;
  }
  // 65536 bytes, white space included, is still read.
  EXPECT_TRUE(parse_native_config(valid + std::string(65536 - valid.size(), ' ')));
}

TEST(NativeConfig, MessagesAreExact) {
  const std::pair<ConfigError, std::string_view> cases[] = {
      {{K::InvalidReality, {}}, "REALITY parameters are invalid"},
      {{K::InvalidWebTunnel, {}}, "HTTPS tunnel parameters are invalid"},
      {{K::TooLarge, {}}, "native configuration exceeds 64 KiB"},
      {{K::Json, "missing field `token`"}, "native configuration is not valid UTF-8 JSON: missing field `token`"},
      {{K::InvalidServerAddress, {}}, "server_address must be a concrete IP socket address with a non-zero port"},
      {{K::InvalidServerName, {}}, "server_name must be non-empty ASCII and no longer than 253 bytes"},
      {{K::InvalidTokenId, {}}, "token_id must contain 1..=64 bytes"},
      {{K::InvalidToken, {}}, "token must be base64 for exactly 32 bytes"},
      {{K::InvalidCa, {}}, "development CA is invalid or too large"},
      {{K::InvalidManualRouteRules, {}}, "manual route rules are invalid or exceed the 64-rule limit"},
      {{K::InvalidDomainRouteRules, {}}, "domain route rules are invalid or exceed the 64-rule limit"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.message(), message);
}

}  // namespace
}  // namespace zav::config
