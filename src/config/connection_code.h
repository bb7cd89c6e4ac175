#pragma once
// Code preparation (`--prepare-code`): a JSON request holding a connection code ("ZAVVPN1." and the
// URL-safe Base64 of a small JSON package) and the CA becomes a complete native configuration. The
// only network activity is one host look-up when the code names its server by host name.
//
// Every failure is one message, shown by the entry point after "INVALID_CONNECTION_CODE: ". The
// request, the decoded package, the token and the output are wiped on every path.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secure_wipe.h"

namespace zav::config {

inline constexpr std::size_t MAX_REQUEST_BYTES = 65536;
inline constexpr std::size_t MAX_CODE_BYTES = 4096;
inline constexpr std::size_t MAX_PACKAGE_BYTES = 2048;
inline constexpr std::size_t MAX_TOKEN_SECRET_BYTES = 512;
inline constexpr std::size_t MAX_WEB_TUNNEL_BYTES = 512;
inline constexpr std::string_view CODE_PREFIX = "ZAVVPN1.";
inline constexpr std::chrono::milliseconds RESOLVE_LIMIT = std::chrono::seconds(8);

// The answers of one host look-up in the resolver's order, or the resolver's message.
using ResolveResult = Result<std::vector<boost::asio::ip::address>, std::string>;
// Looks up `host` for `port`, giving up after `limit` with "deadline has elapsed".
using HostResolver =
    std::function<ResolveResult(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit)>;

// The web-tunnel front domain built into this binary (CMake cache variable
// ZAV_WEB_TUNNEL_FRONT_DOMAIN). Only codes whose TLS server name is exactly this domain may carry
// web-tunnel parameters.
std::string_view web_tunnel_front_domain();

// Turns the request bytes (at most 65536, an optional UTF-8 byte order mark in front) into the
// compact native configuration, already validated by parse_native_config. No I/O besides
// `resolve`.
Result<SecretBytes, std::string> prepare_native_config(std::string_view request, const HostResolver& resolve,
                                                       std::string_view front_domain);

}  // namespace zav::config
