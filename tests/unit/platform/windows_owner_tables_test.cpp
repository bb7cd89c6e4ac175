#include "platform/windows/owner_tables.h"

#include <gtest/gtest.h>

#include <vector>

namespace zav::platform::windows {
namespace {

// A table as the IP Helper fills it: the count, then the rows, every field a little-endian u32.
std::vector<std::uint8_t> table(std::uint32_t count, std::initializer_list<std::vector<std::uint32_t>> rows) {
  std::vector<std::uint8_t> bytes;
  const auto append = [&bytes](std::uint32_t field) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(field >> shift));
  };
  append(count);
  for (const auto& row : rows) {
    for (const std::uint32_t field : row) append(field);
  }
  return bytes;
}

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// The port in network byte order in the low or in the high half of the field's value.
constexpr std::uint32_t low_half(std::uint16_t port) { return static_cast<std::uint16_t>((port >> 8) | (port << 8)); }
constexpr std::uint32_t high_half(std::uint16_t port) { return low_half(port) << 16; }

constexpr std::uint32_t LISTEN = 2;
constexpr std::uint32_t ESTABLISHED = 5;
constexpr std::uint32_t LOOPBACK = 0x0100007F;  // 127.0.0.1 as it lies in memory

std::vector<std::uint32_t> tcp_row(std::uint32_t local_port, std::uint32_t pid, std::uint32_t remote_port = 0) {
  return {remote_port == 0 ? LISTEN : ESTABLISHED, LOOPBACK, local_port, remote_port == 0 ? 0 : LOOPBACK,
          remote_port, pid};
}

std::vector<std::uint32_t> udp_row(std::uint32_t local_port, std::uint32_t pid) { return {LOOPBACK, local_port, pid}; }

struct OwnerCase {
  const char* description;
  std::vector<std::uint8_t> table;
  std::uint16_t port;
  std::optional<std::uint32_t> owner;
};

TEST(WindowsOwnerTablesTest, TcpOwnerOfTheFirstRowWithTheLocalPort) {
  const OwnerCase cases[] = {
      {"port in the low half", table(1, {tcp_row(low_half(443), 1234)}), 443, 1234},
      {"port in the high half", table(1, {tcp_row(high_half(443), 1234)}), 443, 1234},
      {"both halves in one table", table(2, {tcp_row(low_half(80), 11), tcp_row(high_half(8080), 22)}), 8080, 22},
      {"first match wins", table(3, {tcp_row(low_half(80), 11), tcp_row(low_half(443), 22), tcp_row(high_half(443), 33)}),
       443, 22},
      {"process IDs 0 and 4 are owners too", table(1, {tcp_row(low_half(445), 4)}), 445, 4},
      {"no row has the port", table(2, {tcp_row(low_half(80), 11), tcp_row(high_half(8080), 22)}), 443, std::nullopt},
      {"the remote port does not count", table(1, {tcp_row(low_half(50000), 11, low_half(443))}), 443, std::nullopt},
      {"a port in host byte order is another port", table(1, {tcp_row(443, 11)}), 443, std::nullopt},
      {"port 0 matches nothing", table(1, {tcp_row(low_half(443), 11)}), 0, std::nullopt},
      {"count beyond the rows present", table(9, {tcp_row(low_half(80), 11), tcp_row(low_half(443), 22)}), 443, 22},
      {"a partial row is not read", cut(table(2, {tcp_row(low_half(80), 11), tcp_row(low_half(443), 22)}), 4 + 24 + 20),
       443, std::nullopt},
      {"rows past the count are not read", table(1, {tcp_row(low_half(80), 11), tcp_row(low_half(443), 22)}), 443,
       std::nullopt},
      {"empty table", table(0, {}), 443, std::nullopt},
      {"count only, claiming rows", table(3, {}), 443, std::nullopt},
      {"buffer shorter than the count", cut(table(1, {}), 3), 443, std::nullopt},
      {"empty buffer", {}, 443, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tcp_owner_in_table(c.table, c.port), c.owner) << c.description;
}

TEST(WindowsOwnerTablesTest, UdpOwnerInTwelveByteRows) {
  const OwnerCase cases[] = {
      {"port in the low half", table(1, {udp_row(low_half(53), 700)}), 53, 700},
      {"port in the high half", table(1, {udp_row(high_half(53), 700)}), 53, 700},
      {"third row", table(3, {udp_row(low_half(67), 1), udp_row(low_half(68), 2), udp_row(high_half(5353), 3)}), 5353, 3},
      {"first match wins", table(2, {udp_row(low_half(53), 1), udp_row(low_half(53), 2)}), 53, 1},
      {"no row has the port", table(2, {udp_row(low_half(67), 1), udp_row(low_half(68), 2)}), 53, std::nullopt},
      {"count beyond the rows present", table(4, {udp_row(low_half(67), 1), udp_row(low_half(53), 2)}), 53, 2},
      {"a partial row is not read", cut(table(2, {udp_row(low_half(67), 1), udp_row(low_half(53), 2)}), 4 + 12 + 8),
       53, std::nullopt},
      {"buffer shorter than the count", {1, 0}, 53, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(udp_owner_in_table(c.table, c.port), c.owner) << c.description;
}

TEST(WindowsOwnerTablesTest, ProcessNameIsTheLowerCasedLastComponent) {
  struct Case {
    std::u16string path;
    std::optional<std::string> name;
  } cases[] = {
      {u"C:\\Program Files\\Google\\Chrome\\Application\\Chrome.exe", "chrome.exe"},
      {u"Notepad.EXE", "notepad.exe"},
      {u"\\\\?\\C:\\Tools\\My Tool.exe", "my tool.exe"},
      {u"C:\\Tools\\", std::nullopt},
      {u"", std::nullopt},
      {std::u16string(u"C:\\x") + u"\xD800" + u"y.exe", "x\xef\xbf\xbdy.exe"},
      {u"C:\\Apps\\\u00c4PFEL.EXE", "\xc3\xa4pfel.exe"},
#ifndef _WIN32  // the system's own lower-casing maps one character at a time (common/unicode.h)
      {u"C:\\Apps\\\u0130.exe", "i\xcc\x87.exe"},  // full lower-casing: a dotted capital I becomes two characters
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process_name_from_image_path(c.path), c.name) << ::testing::PrintToString(c.name);
  }
}

}  // namespace
}  // namespace zav::platform::windows
