#pragma once
// The client policy the server publishes inside the tunnel: destinations to reach directly. It is
// fetched with a fixed HTTP/1.1 request over a logical stream to 10.77.0.1:80; this is the pure
// half (the request bytes, the response check, the parse and the normalisation, the retry
// schedule). Every failure is one message; callers absorb them.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/native_config.h"
#include "config/split_config.h"

namespace zav::config {

inline constexpr std::string_view CLIENT_POLICY_HOST = "10.77.0.1";
inline constexpr std::uint16_t CLIENT_POLICY_PORT = 80;
inline constexpr std::string_view CLIENT_POLICY_REQUEST =
    "GET /v1/client-policy HTTP/1.1\r\nHost: 10.77.0.1\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
// The whole response, head and body: 256 KiB and 1 KiB.
inline constexpr std::size_t MAX_CLIENT_POLICY_RESPONSE = 263168;
inline constexpr std::size_t MAX_CLIENT_POLICY_ENTRIES = 512;

struct ClientPolicy {
  std::uint64_t revision = 0;
  // Lower case, no trailing dot, at least one dot; adjacent duplicates collapsed; at most 512.
  std::vector<std::string> direct_domains;
  // Networks of at least /8 (IPv4) or /16 (IPv6), host bits zero; adjacent duplicates collapsed;
  // at most 512.
  std::vector<IpNetwork> direct_networks;
  bool ad_block = false;
  std::vector<std::string> disabled_transports;  // only "quic" and "reality" are kept
};

// Checks a response read to its end (at most MAX_CLIENT_POLICY_RESPONSE bytes; more is a failure):
// the head ends at the first CR LF CR LF, the second space-separated token of the head must be
// exactly "200", and the body must be a policy object with `v` 1 (unknown keys ignored, a repeated
// key refused); then normalises it.
Result<ClientPolicy, std::string> parse_client_policy_response(std::string_view response);

// The IPv4 networks of a policy, in order, as the split rules' direct destinations carry them.
std::vector<Ipv4Prefix> direct_ipv4_networks(const ClientPolicy& policy);

// The wait before the next fetch: 600 s after a success (no failures), 60 s after the first three
// failures in a row, 600 s after more.
std::chrono::seconds client_policy_refresh_delay(std::uint32_t consecutive_failures);

}  // namespace zav::config
