#pragma once
// The Windows process lookup as bytes and text: the IP Helper owner tables (GetExtendedTcpTable
// with TCP_TABLE_OWNER_PID_ALL, GetExtendedUdpTable with UDP_TABLE_OWNER_PID, both AF_INET) and
// the image path from QueryFullProcessImageNameW. Pure, tested everywhere; the Windows backend adds
// only the system calls.
//
// A table is a little-endian u32 row count, then the rows of little-endian u32 fields: TCP rows
// (24 bytes) are state, local address, local port, remote address, remote port, owning PID; UDP
// rows (12 bytes) are local address, local port, owning PID. A port field holds the port in network
// byte order in either its low or its high 16 bits.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zav::platform::windows {

// The owning PID of the first row whose local port is `port`, or nullopt when no row matches, the
// buffer does not hold the 4-byte count, or `port` is 0 (no bound socket has it). A count larger
// than the rows the buffer holds is cut to those rows.
std::optional<std::uint32_t> tcp_owner_in_table(std::span<const std::uint8_t> table, std::uint16_t port);
std::optional<std::uint32_t> udp_owner_in_table(std::span<const std::uint8_t> table, std::uint16_t port);

// The file name after the last '\\' (the whole path without one), as UTF-8 (a lone surrogate
// becomes U+FFFD) and lower-cased like the split rules' application names; nullopt when empty.
std::optional<std::string> process_name_from_image_path(std::u16string_view path);

}  // namespace zav::platform::windows
