#pragma once
// The configuration's development CA bundle: which certificates the TLS client trusts instead of
// the system's.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zav::config {

// The DER certificates of `text`, in PEM order: standard padded Base64 (at most 65536 characters)
// of PEM text (1 to 32768 bytes) holding 1 to 8 "CERTIFICATE" blocks, each one a certificate store
// accepts as a trust anchor. Text outside the blocks is ignored; a block with any other label (a
// private key, say) refuses the whole bundle, as does anything else above: nullopt.
std::optional<std::vector<std::vector<std::uint8_t>>> read_ca_bundle(std::string_view text);

}  // namespace zav::config
