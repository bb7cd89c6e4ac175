#pragma once
// Where a relayed TCP stream or UDP association goes: an IPv4 or IPv6 socket address, or a domain
// name that the server resolves. Byte form (port big-endian):
//   0x01, 4 address bytes, port                  (7 bytes)
//   0x02, 16 address bytes, port                 (19 bytes)
//   0x03, length L (1..=253), L name bytes, port (L + 4 bytes)
// Domain names are accepted only in their canonical form (lower-case ASCII LDH labels, IDNA names
// as "xn--"); nothing is normalised, on either side.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace zav::protocol {

inline constexpr std::uint8_t TARGET_KIND_IPV4 = 0x01;
inline constexpr std::uint8_t TARGET_KIND_IPV6 = 0x02;
inline constexpr std::uint8_t TARGET_KIND_DOMAIN = 0x03;
inline constexpr std::size_t MAX_DOMAIN_LEN = 253;
inline constexpr std::size_t MAX_DOMAIN_LABEL_LEN = 63;

class TargetAddressError {
 public:
  enum class Kind : std::uint8_t {
    EmptyInput,
    UnknownAddressKind,
    InvalidLength,
    ZeroPort,
    EmptyDomain,
    DomainTooLong,
    DomainNotUtf8,
    DomainNotAscii,
    DomainNotNormalized,
    EmptyDomainLabel,
    DomainLabelTooLong,
    DomainLabelHyphenBoundary,
    InvalidDomainByte,
  };

  struct EmptyInput {};
  struct UnknownAddressKind { std::uint8_t kind; };
  struct InvalidLength { std::uint8_t kind; std::size_t expected; std::size_t actual; };
  struct ZeroPort {};
  struct EmptyDomain {};
  struct DomainTooLong { std::size_t actual; std::size_t limit; };
  struct DomainNotUtf8 {};
  struct DomainNotAscii {};
  struct DomainNotNormalized {};
  struct EmptyDomainLabel { std::size_t label_index; };
  struct DomainLabelTooLong { std::size_t label_index; std::size_t actual; std::size_t limit; };
  struct DomainLabelHyphenBoundary { std::size_t label_index; };
  struct InvalidDomainByte { std::size_t label_index; std::size_t byte_index; std::uint8_t byte; };

  using Detail = std::variant<EmptyInput, UnknownAddressKind, InvalidLength, ZeroPort, EmptyDomain, DomainTooLong,
                              DomainNotUtf8, DomainNotAscii, DomainNotNormalized, EmptyDomainLabel,
                              DomainLabelTooLong, DomainLabelHyphenBoundary, InvalidDomainByte>;

  template <typename K>
    requires std::is_constructible_v<Detail, K>
  TargetAddressError(K detail) : detail_(detail) {}  // NOLINT: implicit on purpose

  Kind kind() const { return static_cast<Kind>(detail_.index()); }
  const Detail& detail() const { return detail_; }
  template <typename K>
  const K* as() const { return std::get_if<K>(&detail_); }

  // The exact message, e.g. "target domain label 1 is empty".
  std::string message() const;

 private:
  Detail detail_;
};

class TargetAddress {
 public:
  struct Ipv4 {
    std::array<std::uint8_t, 4> address;  // network order
    std::uint16_t port;
    friend bool operator==(const Ipv4&, const Ipv4&) = default;
  };
  struct Ipv6 {
    std::array<std::uint8_t, 16> address;  // network order
    std::uint16_t port;
    friend bool operator==(const Ipv6&, const Ipv6&) = default;
  };
  struct Domain {
    std::string name;
    std::uint16_t port;
    friend bool operator==(const Domain&, const Domain&) = default;
  };
  using Value = std::variant<Ipv4, Ipv6, Domain>;

  // Holds any value; the rules (non-zero port, canonical name) are checked by encode and decode.
  template <typename A>
    requires std::is_constructible_v<Value, A>
  TargetAddress(A address) : value_(std::move(address)) {}  // NOLINT: implicit on purpose
  static TargetAddress ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port) { return Ipv4{address, port}; }
  static TargetAddress ipv6(std::array<std::uint8_t, 16> address, std::uint16_t port) { return Ipv6{address, port}; }
  static TargetAddress domain(std::string name, std::uint16_t port) { return Domain{std::move(name), port}; }

  const Value& value() const { return value_; }
  std::uint16_t port() const;

  // The byte form, allocated once at its final size. The port is checked first, then the name.
  Result<std::vector<std::uint8_t>, TargetAddressError> encode() const;
  // Exactly one address; trailing bytes fail the length check. For a domain the port is checked
  // last, and UTF-8 validity before the ASCII rule.
  static Result<TargetAddress, TargetAddressError> decode(std::span<const std::uint8_t> payload);

  friend bool operator==(const TargetAddress&, const TargetAddress&) = default;

 private:
  Value value_;
};

// The domain rules in their order: empty, longer than 253, a byte >= 0x80, an upper-case letter,
// then per label (split at "."): empty, longer than 63, a hyphen at either end, a byte outside
// a-z, 0-9 and "-".
Result<void, TargetAddressError> validate_domain(std::string_view name);

}  // namespace zav::protocol
