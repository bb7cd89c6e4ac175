// Feeds arbitrary bytes to the configuration parser: it must never crash, and whatever it accepts
// must satisfy the limits it promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/native_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = zav::config::parse_native_config({reinterpret_cast<const char*>(data), size});
  if (config) {
    const bool within_limits = config->token.size() == 32 && !config->ca_certificates.empty() &&
                               config->ca_certificates.size() <= 8 && config->manual_rules.size() <= 64 &&
                               config->domain_rules.size() <= 64 && config->server_address.port() != 0 &&
                               !config->token_id.empty() && config->token_id.size() <= 64;
    if (!within_limits) std::abort();
  } else if (config.error().message().empty()) {
    std::abort();
  }
  return 0;
}
