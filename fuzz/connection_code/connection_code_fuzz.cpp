// Code preparation over arbitrary request bytes. Host names resolve to a fixed private and public
// pair; every accepted output must validate again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/connection_code.h"
#include "config/native_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ip = boost::asio::ip;
  const zav::config::HostResolver resolve = [](const std::string& host, std::uint16_t,
                                               std::chrono::milliseconds) -> zav::config::ResolveResult {
    if (host.empty() || host.front() == '-') return zav::unexpected(std::string("failed to look up address information"));
    return std::vector<ip::address>{ip::make_address("10.0.0.1"), ip::make_address("198.51.100.1")};
  };
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  auto output = zav::config::prepare_native_config(request, resolve, "front.fuzz.example");
  if (output) {
    const std::string_view text(reinterpret_cast<const char*>(output->data()), output->size());
    if (!zav::config::parse_native_config(text)) std::abort();
  }
  return 0;
}
