// Feeds arbitrary bytes to the split rules loader: it must never crash, and what it loads must keep
// its promises (application names trimmed and non-empty, domain names left to look up non-empty).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/split_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto rules = zav::config::parse_split_rules({reinterpret_cast<const char*>(data), size});
  for (const auto* names : {&rules.bypass_apps, &rules.vpn_only_apps, &rules.bypass_domains, &rules.vpn_only_domains}) {
    for (const auto& name : *names) {
      if (name.empty() || name.front() == ' ' || name.back() == ' ') std::abort();
    }
  }
  return 0;
}
