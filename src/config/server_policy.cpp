#include "config/server_policy.h"

#include <algorithm>

#include "config/strict_json.h"

namespace zav::config {
namespace {

constexpr std::string_view HEAD_END = "\r\n\r\n";
constexpr std::uint8_t MIN_IPV4_DIRECT_PREFIX = 8;
constexpr std::uint8_t MIN_IPV6_DIRECT_PREFIX = 16;

// The second token of the head split at single spaces ("HTTP/1.1 200 OK" gives "200").
std::string_view status_token(std::string_view head) {
  const auto first_space = head.find(' ');
  if (first_space == std::string_view::npos) return {};
  head.remove_prefix(first_space + 1);
  return head.substr(0, head.find(' '));
}

// Keeps the first of each run of equal neighbours and at most the cap.
template <typename T, typename Equal>
void collapse_and_cap(std::vector<T>& entries, Equal equal) {
  entries.erase(std::unique(entries.begin(), entries.end(), equal), entries.end());
  if (entries.size() > MAX_CLIENT_POLICY_ENTRIES) entries.resize(MAX_CLIENT_POLICY_ENTRIES);
}

std::vector<std::string> normalize_direct_domains(const std::vector<std::string>& entries) {
  std::vector<std::string> domains;
  for (const auto& entry : entries) {
    auto domain = normalize_domain(entry);
    if (domain && domain->find('.') != std::string::npos) domains.push_back(std::move(*domain));
  }
  collapse_and_cap(domains, std::equal_to<>());
  return domains;
}

std::vector<IpNetwork> normalize_direct_networks(const std::vector<std::string>& entries) {
  std::vector<IpNetwork> networks;
  for (const auto& entry : entries) {
    const auto network = parse_network(entry);
    if (!network) continue;
    const std::uint8_t minimum = network->address.is_v4() ? MIN_IPV4_DIRECT_PREFIX : MIN_IPV6_DIRECT_PREFIX;
    if (network->prefix_length >= minimum) networks.push_back(*network);
  }
  collapse_and_cap(networks, [](const IpNetwork& a, const IpNetwork& b) {
    return a.address == b.address && a.prefix_length == b.prefix_length;
  });
  return networks;
}

Result<ClientPolicy, std::string> parse_policy_body(std::string_view body) {
  auto document = parse_strict_json(body);
  if (!document) return unexpected("client policy body: " + document.error());
  auto reader = ObjectReader::open(*document, "client policy");
  if (!reader) return unexpected(reader.error());
  auto version = reader->required_unsigned("v", UINT64_MAX);
  if (!version) return unexpected(version.error());
  if (*version != 1) return unexpected("client policy version " + std::to_string(*version) + " is not 1");

  ClientPolicy policy;
  auto revision = reader->optional_unsigned("revision", UINT64_MAX);
  if (!revision) return unexpected(revision.error());
  policy.revision = revision->value_or(0);
  auto domains = reader->optional_strings("direct_domains");
  if (!domains) return unexpected(domains.error());
  auto networks = reader->optional_strings("direct_networks");
  if (!networks) return unexpected(networks.error());
  auto ad_block = reader->optional_bool("ad_block", false);
  if (!ad_block) return unexpected(ad_block.error());
  auto transports = reader->optional_strings("disabled_transports");
  if (!transports) return unexpected(transports.error());
  // Unknown keys are allowed: the reader is not finished.

  policy.direct_domains = normalize_direct_domains(*domains);
  policy.direct_networks = normalize_direct_networks(*networks);
  policy.ad_block = *ad_block;
  for (auto& transport : *transports) {
    if (transport == "quic" || transport == "reality") policy.disabled_transports.push_back(std::move(transport));
  }
  return policy;
}

}  // namespace

Result<ClientPolicy, std::string> parse_client_policy_response(std::string_view response) {
  if (response.size() > MAX_CLIENT_POLICY_RESPONSE) return unexpected(std::string("client policy response too large"));
  const auto head_end = response.find(HEAD_END);
  if (head_end == std::string_view::npos) return unexpected(std::string("client policy response has no header end"));
  const std::string_view status = status_token(response.substr(0, head_end));
  if (status != "200") return unexpected("client policy status " + std::string(status) + " is not 200");
  return parse_policy_body(response.substr(head_end + HEAD_END.size()));
}

std::vector<Ipv4Prefix> direct_ipv4_networks(const ClientPolicy& policy) {
  std::vector<Ipv4Prefix> networks;
  for (const auto& network : policy.direct_networks) {
    if (network.address.is_v4()) networks.push_back({network.address.to_v4().to_uint(), network.prefix_length});
  }
  return networks;
}

std::chrono::seconds client_policy_refresh_delay(std::uint32_t consecutive_failures) {
  constexpr std::uint32_t SHORT_RETRIES = 3;
  if (consecutive_failures == 0 || consecutive_failures > SHORT_RETRIES) return std::chrono::seconds(600);
  return std::chrono::seconds(60);
}

}  // namespace zav::config
