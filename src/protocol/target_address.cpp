#include "protocol/target_address.h"

#include <cstring>

#include "common/byte_order.h"
#include "common/utf8.h"
#include "protocol/format.h"

namespace zav::protocol {

namespace {

std::vector<std::uint8_t> encode_ip(std::uint8_t kind, std::span<const std::uint8_t> address, std::uint16_t port) {
  std::vector<std::uint8_t> out(1 + address.size() + 2);
  out[0] = kind;
  std::memcpy(&out[1], address.data(), address.size());
  store_be16(&out[1 + address.size()], port);
  return out;
}

}  // namespace

std::string TargetAddressError::message() const {
  using E = TargetAddressError;
  struct Printer {
    std::string operator()(const E::EmptyInput&) const { return "target address payload is empty"; }
    std::string operator()(const E::UnknownAddressKind& e) const {
      return "unknown target address kind: 0x" + hex2(e.kind);
    }
    std::string operator()(const E::InvalidLength& e) const {
      return "target address kind 0x" + hex2(e.kind) + " requires " + std::to_string(e.expected) + " bytes, got " +
             std::to_string(e.actual);
    }
    std::string operator()(const E::ZeroPort&) const { return "target port must be non-zero"; }
    std::string operator()(const E::EmptyDomain&) const { return "target domain must not be empty"; }
    std::string operator()(const E::DomainTooLong& e) const {
      return "target domain length " + std::to_string(e.actual) + " exceeds " + std::to_string(e.limit);
    }
    std::string operator()(const E::DomainNotUtf8&) const { return "target domain is not valid UTF-8"; }
    std::string operator()(const E::DomainNotAscii&) const {
      return "target domain must be lowercase ASCII/IDNA at the protocol boundary";
    }
    std::string operator()(const E::DomainNotNormalized&) const {
      return "target domain is not normalized to lowercase ASCII";
    }
    std::string operator()(const E::EmptyDomainLabel& e) const {
      return "target domain label " + std::to_string(e.label_index) + " is empty";
    }
    std::string operator()(const E::DomainLabelTooLong& e) const {
      return "target domain label " + std::to_string(e.label_index) + " length " + std::to_string(e.actual) +
             " exceeds " + std::to_string(e.limit);
    }
    std::string operator()(const E::DomainLabelHyphenBoundary& e) const {
      return "target domain label " + std::to_string(e.label_index) + " starts or ends with a hyphen";
    }
    std::string operator()(const E::InvalidDomainByte& e) const {
      return "target domain label " + std::to_string(e.label_index) + " has invalid byte 0x" + hex2(e.byte) +
             " at " + std::to_string(e.byte_index);
    }
  };
  return std::visit(Printer{}, detail_);
}

Result<void, TargetAddressError> validate_domain(std::string_view name) {
  using E = TargetAddressError;
  if (name.empty()) return unexpected(E::EmptyDomain{});
  if (name.size() > MAX_DOMAIN_LEN) return unexpected(E::DomainTooLong{name.size(), MAX_DOMAIN_LEN});
  for (const char c : name) {
    if (static_cast<std::uint8_t>(c) >= 0x80) return unexpected(E::DomainNotAscii{});
  }
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') return unexpected(E::DomainNotNormalized{});
  }
  std::size_t label_index = 0;
  for (std::size_t start = 0;; ++label_index) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return unexpected(E::EmptyDomainLabel{label_index});
    if (label.size() > MAX_DOMAIN_LABEL_LEN) {
      return unexpected(E::DomainLabelTooLong{label_index, label.size(), MAX_DOMAIN_LABEL_LEN});
    }
    if (label.front() == '-' || label.back() == '-') return unexpected(E::DomainLabelHyphenBoundary{label_index});
    for (std::size_t i = 0; i < label.size(); ++i) {
      const char c = label[i];
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
        return unexpected(E::InvalidDomainByte{label_index, i, static_cast<std::uint8_t>(c)});
      }
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

std::uint16_t TargetAddress::port() const {
  return std::visit([](const auto& address) { return address.port; }, value_);
}

Result<std::vector<std::uint8_t>, TargetAddressError> TargetAddress::encode() const {
  if (port() == 0) return unexpected(TargetAddressError::ZeroPort{});
  if (const auto* v4 = std::get_if<Ipv4>(&value_)) return encode_ip(TARGET_KIND_IPV4, v4->address, v4->port);
  if (const auto* v6 = std::get_if<Ipv6>(&value_)) return encode_ip(TARGET_KIND_IPV6, v6->address, v6->port);
  const auto& domain = std::get<Domain>(value_);
  if (auto valid = validate_domain(domain.name); !valid) return unexpected(valid.error());
  std::vector<std::uint8_t> out(domain.name.size() + 4);
  out[0] = TARGET_KIND_DOMAIN;
  out[1] = static_cast<std::uint8_t>(domain.name.size());
  std::memcpy(&out[2], domain.name.data(), domain.name.size());
  store_be16(&out[2 + domain.name.size()], domain.port);
  return out;
}

Result<TargetAddress, TargetAddressError> TargetAddress::decode(std::span<const std::uint8_t> payload) {
  using E = TargetAddressError;
  if (payload.empty()) return unexpected(E::EmptyInput{});
  const std::uint8_t kind = payload[0];
  switch (kind) {
    case TARGET_KIND_IPV4: {
      if (payload.size() != 7) return unexpected(E::InvalidLength{kind, 7, payload.size()});
      Ipv4 v4{{}, load_be16(&payload[5])};
      if (v4.port == 0) return unexpected(E::ZeroPort{});
      std::memcpy(v4.address.data(), &payload[1], v4.address.size());
      return TargetAddress(v4);
    }
    case TARGET_KIND_IPV6: {
      if (payload.size() != 19) return unexpected(E::InvalidLength{kind, 19, payload.size()});
      Ipv6 v6{{}, load_be16(&payload[17])};
      if (v6.port == 0) return unexpected(E::ZeroPort{});
      std::memcpy(v6.address.data(), &payload[1], v6.address.size());
      return TargetAddress(v6);
    }
    case TARGET_KIND_DOMAIN: {
      if (payload.size() == 1) return unexpected(E::InvalidLength{kind, 4, 1});
      const std::size_t length = payload[1];
      if (length == 0) return unexpected(E::EmptyDomain{});
      if (length > MAX_DOMAIN_LEN) return unexpected(E::DomainTooLong{length, MAX_DOMAIN_LEN});
      if (payload.size() != length + 4) return unexpected(E::InvalidLength{kind, length + 4, payload.size()});
      const auto name_bytes = payload.subspan(2, length);
      std::string name(reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size());
      if (first_invalid_utf8(name) != std::string_view::npos) return unexpected(E::DomainNotUtf8{});
      if (auto valid = validate_domain(name); !valid) return unexpected(valid.error());
      const std::uint16_t port = load_be16(&payload[2 + length]);
      if (port == 0) return unexpected(E::ZeroPort{});
      return TargetAddress(Domain{std::move(name), port});
    }
    default: return unexpected(E::UnknownAddressKind{kind});
  }
}

}  // namespace zav::protocol
