#include "config/split_config.h"

#include <filesystem>
#include <fstream>

#include "common/environment.h"
#include "common/text.h"
#include "common/unicode.h"
#include "config/strict_json.h"

namespace zav::config {
namespace {

// Far above any list a person keeps; a larger file is not read into memory.
constexpr std::uintmax_t MAX_SPLIT_RULES_FILE = 16 * 1024 * 1024;

std::vector<std::string> normalize_applications(const std::vector<std::string>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    std::string name = lower_case(trim_white_space(entry));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::optional<int> parse_prefix_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 2) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 32) return std::nullopt;
  return value;
}

std::vector<Ipv4Network> parse_networks(const std::vector<std::string>& entries) {
  std::vector<Ipv4Network> networks;
  for (const auto& entry : entries) {
    if (const auto network = parse_network_entry(entry)) networks.push_back(*network);
  }
  return networks;
}

void collect_addresses(const std::vector<std::string>& networks, Ipv4Set& addresses) {
  for (const auto& entry : networks) {
    if (const auto address = parse_dotted_quad(trim_white_space(entry))) addresses.insert(*address);
  }
}

// IPv4 literals go into `addresses` at once; the other names are kept, trimmed, to be looked up.
std::vector<std::string> split_domains(const std::vector<std::string>& entries, Ipv4Set& addresses) {
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    const std::string_view trimmed = trim_white_space(entry);
    if (const auto address = parse_dotted_quad(trimmed)) {
      addresses.insert(*address);
    } else if (!trimmed.empty()) {
      names.emplace_back(trimmed);
    }
  }
  return names;
}

Result<SplitRules, std::string> read_split_rules(std::string_view bytes) {
  auto document = parse_strict_json(bytes);
  if (!document) return unexpected(document.error());
  auto reader = ObjectReader::open(*document, "split rules");
  if (!reader) return unexpected(reader.error());

  SplitRules rules;
  auto mode = reader->optional_string("mode");
  if (!mode) return unexpected(mode.error());
  if (*mode) rules.mode = std::move(**mode);

  std::vector<std::string> lists[6];
  const std::string_view keys[6] = {"bypass_apps",    "vpn_only_apps",    "bypass_cidrs",
                                    "vpn_only_cidrs", "bypass_domains",   "vpn_only_domains"};
  for (std::size_t i = 0; i < 6; ++i) {
    auto strings = reader->optional_strings(keys[i]);
    if (!strings) return unexpected(strings.error());
    lists[i] = std::move(*strings);
  }
  // Unknown keys are allowed: the reader is not finished.
  rules.bypass_apps = normalize_applications(lists[0]);
  rules.vpn_only_apps = normalize_applications(lists[1]);
  rules.bypass_cidrs = std::move(lists[2]);
  rules.vpn_only_cidrs = std::move(lists[3]);
  collect_addresses(rules.bypass_cidrs, rules.bypass_addresses);
  collect_addresses(rules.vpn_only_cidrs, rules.vpn_only_addresses);
  rules.bypass_domains = split_domains(lists[4], rules.bypass_addresses);
  rules.vpn_only_domains = split_domains(lists[5], rules.vpn_only_addresses);
  return rules;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > MAX_SPLIT_RULES_FILE) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (file.gcount() != static_cast<std::streamsize>(bytes.size())) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<Ipv4Network> parse_network_entry(std::string_view entry) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = parse_dotted_quad(trim_white_space(entry.substr(0, slash)));
  const auto length = parse_prefix_length(trim_white_space(entry.substr(slash + 1)));
  if (!address || !length) return std::nullopt;
  return Ipv4Network{*address & prefix_mask(*length), *length};
}

SplitConfig::SplitConfig(SplitRules rules)
    : rules_(std::move(rules)),
      bypass_networks_(parse_networks(rules_.bypass_cidrs)),
      vpn_only_networks_(parse_networks(rules_.vpn_only_cidrs)) {}

SplitRules parse_split_rules(std::string_view bytes) {
  auto rules = read_split_rules(bytes);
  return rules ? std::move(*rules) : SplitRules{};
}

std::shared_ptr<SplitConfig> load_split_config() {
  const auto folder = local_app_data();
  if (!folder) return std::make_shared<SplitConfig>(SplitRules{});
  const auto path = *folder / SPLIT_RULES_FOLDER / SPLIT_RULES_FILE;
  const auto bytes = read_small_file(path);
  return std::make_shared<SplitConfig>(bytes ? parse_split_rules(*bytes) : SplitRules{});
}

}  // namespace zav::config
