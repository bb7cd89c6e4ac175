// Flow owners on Windows: the IP Helper owner tables (IPv4) and the owner's image path.
#include "platform/process_lookup.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/windows/owner_tables.h"
#include "platform/windows/win32.h"

namespace zav::platform {
namespace {

constexpr DWORD IMAGE_PATH_UNITS = 1024;

// The whole table, or nullopt. The size is asked first; a table that grew in between is asked
// again, a few times.
template <typename Query>
std::optional<std::vector<std::uint8_t>> owner_table(Query query) {
  DWORD size = 0;
  if (query(nullptr, &size) != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<std::uint8_t> table(size);
    const DWORD status = query(table.data(), &size);
    if (status == NO_ERROR) {
      table.resize(std::min<std::size_t>(table.size(), size));
      return table;
    }
    if (status != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> owner_of_local_port(FlowProtocol protocol, std::uint16_t port) {
  if (port == 0) return std::nullopt;
  if (protocol == FlowProtocol::Tcp) {
    const auto table = owner_table([](void* buffer, DWORD* size) {
      return GetExtendedTcpTable(buffer, size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    });
    if (!table) return std::nullopt;
    return windows::tcp_owner_in_table(*table, port);
  }
  const auto table = owner_table([](void* buffer, DWORD* size) {
    return GetExtendedUdpTable(buffer, size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
  });
  if (!table) return std::nullopt;
  return windows::udp_owner_in_table(*table, port);
}

std::optional<std::string> process_name_for_pid(std::uint32_t pid) {
  const windows::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  std::u16string path(IMAGE_PATH_UNITS, u'\0');
  DWORD length = IMAGE_PATH_UNITS;
  if (!QueryFullProcessImageNameW(process.get(), 0, reinterpret_cast<wchar_t*>(path.data()), &length) || length == 0) {
    return std::nullopt;
  }
  path.resize(length);
  return windows::process_name_from_image_path(path);
}

}  // namespace zav::platform
