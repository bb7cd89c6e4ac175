// TargetAddress::decode: whatever decodes must encode back to exactly the input bytes, and every
// error has its message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/target_address.h"

using namespace zav::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto decoded = TargetAddress::decode(input);
  if (!decoded) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  auto encoded = decoded->encode();
  if (!encoded || !std::equal(encoded->begin(), encoded->end(), input.begin(), input.end())) std::abort();
  if (const auto* domain = std::get_if<TargetAddress::Domain>(&decoded->value())) {
    if (!validate_domain(domain->name)) std::abort();
  }
  return 0;
}
