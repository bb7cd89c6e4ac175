#include "protocol/target_address.h"

#include "common/utf8.h"
#include "protocol/byte_reader.h"
#include "protocol/format.h"

namespace zav::protocol {

namespace {

std::vector<std::uint8_t> encode_ip(std::uint8_t kind, std::span<const std::uint8_t> address, std::uint16_t port) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + address.size() + 2);
  ByteWriter(out).u8(kind).bytes(address).u16(port);
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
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
  std::vector<std::uint8_t> out;
  out.reserve(domain.name.size() + 4);
  ByteWriter(out)
      .u8(TARGET_KIND_DOMAIN)
      .u8(static_cast<std::uint8_t>(domain.name.size()))
      .bytes(bytes_of(domain.name))
      .u16(domain.port);
  return out;
}

Result<TargetAddress, TargetAddressError> TargetAddress::decode(std::span<const std::uint8_t> payload) {
  using E = TargetAddressError;
  ByteReader reader(payload);
  const auto kind = reader.u8();
  if (!kind) return unexpected(E::EmptyInput{});
  switch (*kind) {
    case TARGET_KIND_IPV4: {
      const auto address = reader.array<4>();
      const auto port = reader.u16();
      if (!address || !port || !reader.done()) return unexpected(E::InvalidLength{*kind, 7, payload.size()});
      if (*port == 0) return unexpected(E::ZeroPort{});
      return TargetAddress(Ipv4{*address, *port});
    }
    case TARGET_KIND_IPV6: {
      const auto address = reader.array<16>();
      const auto port = reader.u16();
      if (!address || !port || !reader.done()) return unexpected(E::InvalidLength{*kind, 19, payload.size()});
      if (*port == 0) return unexpected(E::ZeroPort{});
      return TargetAddress(Ipv6{*address, *port});
    }
    case TARGET_KIND_DOMAIN: {
      const auto length = reader.u8();
      if (!length) return unexpected(E::InvalidLength{*kind, 4, 1});
      if (*length == 0) return unexpected(E::EmptyDomain{});
      if (*length > MAX_DOMAIN_LEN) return unexpected(E::DomainTooLong{*length, MAX_DOMAIN_LEN});
      const auto name_bytes = reader.bytes(*length);
      const auto port = reader.u16();
      if (!name_bytes || !port || !reader.done()) {
        return unexpected(E::InvalidLength{*kind, *length + std::size_t{4}, payload.size()});
      }
      std::string name(reinterpret_cast<const char*>(name_bytes->data()), name_bytes->size());
      if (first_invalid_utf8(name) != std::string_view::npos) return unexpected(E::DomainNotUtf8{});
      if (auto valid = validate_domain(name); !valid) return unexpected(valid.error());
      if (*port == 0) return unexpected(E::ZeroPort{});
      return TargetAddress(Domain{std::move(name), *port});
    }
    default: return unexpected(E::UnknownAddressKind{*kind});
  }
}

}  // namespace zav::protocol
