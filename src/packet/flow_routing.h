#pragma once
// One routing decision per new flow: through the tunnel or straight out of the physical interface,
// from the split rules, the addresses found for their domain lists and the server's direct
// destinations. Application rules need the name of the process that owns the flow; a short-lived
// cache keeps the names found, per protocol and local port.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/split_config.h"
#include "platform/process_lookup.h"

namespace zav::packet {

enum class FlowRoute { Vpn, Direct };

// Whether the decision for the current mode can depend on the owning process: its list of
// applications is not empty.
bool needs_process_lookup(const config::SplitRules& rules);

// The route of a flow to the IPv4 `destination` (host order) owned by `process_name` (none when
// unknown). Include mode: VPN for a listed application, a VPN-only domain address or a VPN-only
// network, else direct. Exclude mode: direct for a listed application, a bypass domain address, a
// bypass network or a direct destination of the server, else VPN. An application entry matches a
// name equal to it, or ending with a backslash and the entry, after full lower-casing of the name.
FlowRoute route_flow(const config::SplitConfig& split, const std::optional<std::string>& process_name,
                     std::uint32_t destination);

// Whether a network entry of the split rules ("10.0.0.0/8": address and prefix, white space
// around each allowed, an optional "+" before the prefix) holds `destination`. An entry without a
// prefix, with an unparsable address or with a prefix above 32 matches nothing.
bool network_entry_matches(std::string_view entry, std::uint32_t destination);

// Names of the processes that own flows, by protocol and local port, each kept for 10 s from the
// start of the look-up that found it. TCP and UDP ports are separate spaces: a UDP socket's owner
// says nothing about a TCP flow on the same number. Safe from several threads.
class ProcessNameCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration ENTRY_LIFETIME = std::chrono::seconds(10);

  // The name cached for the port at `now`; on a miss every expired entry is dropped.
  std::optional<std::string> find(platform::FlowProtocol protocol, std::uint16_t port, Clock::time_point now);
  // Keeps `name` until `looked_up_at` plus the lifetime, replacing what the port had.
  void store(platform::FlowProtocol protocol, std::uint16_t port, std::string name, Clock::time_point looked_up_at);

 private:
  struct Entry {
    Clock::time_point expiry;
    std::string name;
  };
  static std::uint32_t key_of(platform::FlowProtocol protocol, std::uint16_t port);

  std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> entries_;
};

// The name of the process that owns local `port`, from the cache or the system's tables (then
// cached). Process IDs 0 and 4 are the system itself ("System"). Blocking on a miss: call it off
// the I/O threads.
std::optional<std::string> lookup_process_name(ProcessNameCache& cache, platform::FlowProtocol protocol,
                                               std::uint16_t port);

}  // namespace zav::packet
