#include "common/base64.h"

#include <array>

#include "common/secure_wipe.h"

namespace zav {
namespace {

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table(std::string_view symbols) {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    table[static_cast<unsigned char>(symbols[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto STANDARD_TABLE = make_table(STANDARD);
constexpr auto URL_SAFE_TABLE = make_table(URL_SAFE);

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding) {
  const std::string_view symbols = alphabet == Base64Alphabet::Standard ? STANDARD : URL_SAFE;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += symbols[v >> 18];
    out += symbols[(v >> 12) & 63];
    out += symbols[(v >> 6) & 63];
    out += symbols[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += symbols[v >> 18];
    out += symbols[(v >> 12) & 63];
    if (rest == 2) out += symbols[(v >> 6) & 63];
    if (padding == Base64Padding::Required) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                       Base64Padding padding) {
  const auto& table = alphabet == Base64Alphabet::Standard ? STANDARD_TABLE : URL_SAFE_TABLE;
  std::size_t symbols = text.size();
  if (padding == Base64Padding::Required) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && symbols > 0 && text[symbols - 1] == '=') {
      --symbols;
      ++pad;
    }
  }
  if (symbols % 4 == 1) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const std::int8_t value = table[static_cast<unsigned char>(text[i])];
    if (value < 0) {
      secure_wipe(out);
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (acc != 0) {
    secure_wipe(out);
    return std::nullopt;
  }
  return out;
}

}  // namespace zav
