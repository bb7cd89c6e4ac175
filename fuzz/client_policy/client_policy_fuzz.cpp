// Feeds arbitrary bytes to the client policy response check: it must never crash, and an accepted
// policy must respect its caps and prefix minimums.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/server_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zav::config;
  const auto policy = parse_client_policy_response({reinterpret_cast<const char*>(data), size});
  if (!policy) {
    if (policy.error().empty()) std::abort();
    return 0;
  }
  if (policy->direct_domains.size() > MAX_CLIENT_POLICY_ENTRIES || policy->direct_networks.size() > MAX_CLIENT_POLICY_ENTRIES) {
    std::abort();
  }
  for (const auto& domain : policy->direct_domains) {
    if (domain.find('.') == std::string::npos || domain.back() == '.') std::abort();
  }
  for (const auto& network : policy->direct_networks) {
    if (network.prefix_length < (network.address.is_v4() ? 8 : 16)) std::abort();
  }
  return 0;
}
