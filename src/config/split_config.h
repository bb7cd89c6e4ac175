#pragma once
// The split rules: which flows go through the tunnel and which leave directly. The front-end keeps
// them in $LOCALAPPDATA/ZAV VPN/split_rules.json; the core reads the file once per run. Loading
// never fails: a missing, unreadable or malformed file gives the defaults. One SplitConfig is
// shared by the run's flow routing, the domain look-ups and the server policy refresh; what those
// two fill in later is published under a reader-writer lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/ipv4_ranges.h"

namespace zav::config {

inline constexpr std::string_view SPLIT_RULES_FOLDER = "ZAV VPN";
inline constexpr std::string_view SPLIT_RULES_FILE = "split_rules.json";

using Ipv4Set = std::unordered_set<std::uint32_t>;  // IPv4 addresses as host-order values

// An IPv4 network of the server's direct destinations, compared as the server gave it: one with
// host bits set holds nothing.
using Ipv4Prefix = Ipv4Network;

// What the server policy publishes: destinations to reach directly.
struct DirectDestinations {
  std::vector<Ipv4Prefix> networks;
  Ipv4Set addresses;
};

// What is found after loading, published as a whole under the lock: the addresses of the domain
// lists (looked up once flows can reach a resolver) and the server's direct destinations.
struct PublishedRoutes {
  Ipv4Set bypass_domain_addresses;
  Ipv4Set vpn_only_domain_addresses;
  DirectDestinations direct;
};

struct SplitRules {
  std::string mode = "exclude";
  std::vector<std::string> bypass_apps;     // trimmed, lower-cased, never empty
  std::vector<std::string> vpn_only_apps;
  std::vector<std::string> bypass_cidrs;    // as written; SplitConfig parses the networks once
  std::vector<std::string> vpn_only_cidrs;
  std::vector<std::string> bypass_domains;  // trimmed names still to look up (not IPv4 literals)
  std::vector<std::string> vpn_only_domains;
  Ipv4Set bypass_addresses;                 // plain IPv4 entries of the cidr and domain lists
  Ipv4Set vpn_only_addresses;

  // Exactly "include" selects the vpn_only lists; anything else the bypass lists.
  bool include_mode() const { return mode == "include"; }
};

class SplitConfig {
 public:
  explicit SplitConfig(SplitRules rules);

  // Fixed after loading; read without a lock.
  const SplitRules& rules() const { return rules_; }
  // The networks of bypass_cidrs and vpn_only_cidrs, the entries that are not networks left out.
  const std::vector<Ipv4Network>& bypass_networks() const { return bypass_networks_; }
  const std::vector<Ipv4Network>& vpn_only_networks() const { return vpn_only_networks_; }

  // Calls `read(const PublishedRoutes&)` under the read lock and returns what it returns.
  template <typename Read>
  auto read_published(Read&& read) const {
    std::shared_lock lock(mutex_);
    return read(published_);
  }
  void publish_domain_addresses(Ipv4Set bypass, Ipv4Set vpn_only) {
    std::unique_lock lock(mutex_);
    published_.bypass_domain_addresses = std::move(bypass);
    published_.vpn_only_domain_addresses = std::move(vpn_only);
  }
  void publish_direct_destinations(DirectDestinations direct) {
    std::unique_lock lock(mutex_);
    published_.direct = std::move(direct);
  }

 private:
  const SplitRules rules_;
  const std::vector<Ipv4Network> bypass_networks_;
  const std::vector<Ipv4Network> vpn_only_networks_;
  mutable std::shared_mutex mutex_;
  PublishedRoutes published_;
};

// The network of a split rules network entry ("10.0.0.0/8": address and prefix, white space
// around each allowed, an optional "+" before the prefix), its host bits cleared; nullopt for an
// entry without a prefix, with an unparsable address or with a prefix above 32.
std::optional<Ipv4Network> parse_network_entry(std::string_view entry);

// The rules of a split rules file's bytes; the defaults for anything that is not a valid file (not
// JSON, a repeated key anywhere, a known key of the wrong type). Unknown keys are ignored.
SplitRules parse_split_rules(std::string_view bytes);

// The rules of $LOCALAPPDATA/ZAV VPN/split_rules.json; the defaults when the variable is unset or
// the file cannot be read or parsed. Reads a file: run it off the I/O threads.
std::shared_ptr<SplitConfig> load_split_config();

}  // namespace zav::config
