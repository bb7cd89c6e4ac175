#include "platform/windows/owner_tables.h"

#include <algorithm>

#include "common/byte_order.h"
#include "common/unicode.h"
#include "platform/windows/utf16.h"

namespace zav::platform::windows {
namespace {

struct RowLayout {
  std::size_t size;
  std::size_t local_port_offset;
  std::size_t owning_pid_offset;
};

constexpr std::size_t ROW_COUNT_SIZE = 4;
constexpr RowLayout TCP_ROW{24, 8, 20};
constexpr RowLayout UDP_ROW{12, 4, 8};

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// In memory the low half of the little-endian field comes first; each half, when it holds the
// port, holds it big-endian.
bool port_field_holds(const std::uint8_t* field, std::uint16_t port) {
  return load_be16(field) == port || load_be16(field + 2) == port;
}

std::optional<std::uint32_t> owner_in_table(std::span<const std::uint8_t> table, std::uint16_t port,
                                            const RowLayout& row) {
  // The half without the port is zero, so port 0 would match every row.
  if (port == 0 || table.size() < ROW_COUNT_SIZE) return std::nullopt;
  const std::size_t rows_present = (table.size() - ROW_COUNT_SIZE) / row.size;
  const std::size_t rows = std::min<std::size_t>(load_le32(table.data()), rows_present);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint8_t* at = table.data() + ROW_COUNT_SIZE + i * row.size;
    if (port_field_holds(at + row.local_port_offset, port)) return load_le32(at + row.owning_pid_offset);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> tcp_owner_in_table(std::span<const std::uint8_t> table, std::uint16_t port) {
  return owner_in_table(table, port, TCP_ROW);
}

std::optional<std::uint32_t> udp_owner_in_table(std::span<const std::uint8_t> table, std::uint16_t port) {
  return owner_in_table(table, port, UDP_ROW);
}

std::optional<std::string> process_name_from_image_path(std::u16string_view path) {
  const std::size_t separator = path.rfind(u'\\');
  const std::u16string_view name = separator == std::u16string_view::npos ? path : path.substr(separator + 1);
  std::string lowered = lower_case(utf8_from_utf16(name));
  if (lowered.empty()) return std::nullopt;
  return lowered;
}

}  // namespace zav::platform::windows
