#pragma once
// Small text primitives shared by the configuration files and the routing rules.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace zav {

// `text` without Unicode white space (the White_Space property) at either end. Bytes that are not
// UTF-8 count as text, not as white space.
std::string_view trim_white_space(std::string_view text);

// A dotted-quad IPv4 address ("192.0.2.1": four decimal parts of 0 to 255 without leading zeros,
// nothing else) as a host-order value; nullopt for anything else.
std::optional<std::uint32_t> parse_dotted_quad(std::string_view text);

// Decimal digits only (leading zeros allowed) for a value of at most `max`; nullopt for anything
// else, the empty text included.
std::optional<std::uint64_t> parse_digits(std::string_view text, std::uint64_t max);

// An unsigned integer as a program prints it: an optional "+", then decimal digits, at most `max`.
// The error is the first fault in reading order, with its fixed message:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
Result<std::uint64_t, std::string_view> parse_unsigned(std::string_view text, std::uint64_t max);

// Whether `text` equals `lower` (already lower case) when ASCII capitals in `text` count as small.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower);

}  // namespace zav
