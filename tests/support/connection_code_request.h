#pragma once
// The pieces of a connection code request that the code preparation tests build: the code for a
// package, a package that prepares, and the development CA in the form a request carries it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "test_certificates.h"

namespace zav::test {

// 32 bytes 0x01..0x20, standard Base64 with padding: the token secret of default_package().
inline constexpr std::string_view DEFAULT_TOKEN = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

inline std::string encode_base64(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, alphabet, padding);
}

// "ZAVVPN1." and the package text in unpadded URL-safe Base64.
inline std::string code_for(std::string_view package_text) {
  return "ZAVVPN1." + encode_base64(package_text, Base64Alphabet::UrlSafe, Base64Padding::None);
}

// A package that prepares, for `server_address`.
inline nlohmann::json default_package(std::string_view server_address = "203.0.113.10:443") {
  return {{"version", 1},
          {"server_address", server_address},
          {"tls_server_name", "vpn.example.net"},
          {"token_id", "device-1"},
          {"token_secret", DEFAULT_TOKEN},
          {"allow_private_egress", false}};
}

// A new self-signed CA named `name`, its PEM in standard padded Base64 as "ca_base64" holds it.
inline std::string ca_base64(const std::string& name) {
  return encode_base64(make_self_signed_ca(name).certificate_pem, Base64Alphabet::Standard, Base64Padding::Required);
}

}  // namespace zav::test
