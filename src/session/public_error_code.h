#pragma once
// Temporary: the public error codes until the protocol library's control payloads land.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zav::protocol {

enum class PublicErrorCode : std::uint16_t {
  UnsupportedVersion = 1,
  AuthFailed = 2,
  ProtocolError = 3,
  LimitExceeded = 4,
  TargetDenied = 5,
  ConnectFailed = 6,
  Timeout = 7,
  Internal = 8,
  SessionGroupUnavailable = 9,
};

inline std::string_view public_error_code_name(PublicErrorCode code) {
  constexpr std::string_view names[] = {"UnsupportedVersion", "AuthFailed", "ProtocolError",
                                        "LimitExceeded", "TargetDenied", "ConnectFailed",
                                        "Timeout", "Internal", "SessionGroupUnavailable"};
  const auto value = static_cast<std::uint16_t>(code);
  return value >= 1 && value <= 9 ? names[value - 1] : std::string_view("Unknown");
}

inline std::optional<PublicErrorCode> parse_public_code(std::span<const std::uint8_t> payload) {
  if (payload.size() != 2) return std::nullopt;
  const auto value = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  if (value < 1 || value > 9) return std::nullopt;
  return static_cast<PublicErrorCode>(value);
}

}  // namespace zav::protocol
