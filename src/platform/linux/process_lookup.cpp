#include "platform/process_lookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "common/unicode.h"
#include "platform/linux/unique_fd.h"

namespace zav::platform {
namespace {

using linux_backend::UniqueFd;

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using UniqueDirectory = std::unique_ptr<DIR, DirectoryCloser>;

// Files under /proc report size 0, so the whole text is read until the end.
std::optional<std::string> read_proc_file(const char* path) {
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  std::array<char, 16384> chunk;
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got == 0) return text;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// The next run of non-blank characters of `line`, which is advanced past it.
std::string_view next_field(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  const std::size_t end = std::min(line.find(' ', start), line.size());
  const std::string_view field = line.substr(start, end - start);
  line.remove_prefix(end);
  return field;
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The socket inode of the first row of a /proc/net table (tcp, tcp6, udp, udp6) whose local port
// is `port`, or 0. Rows without an inode (TIME_WAIT) belong to no process and are passed over.
// Each row: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...", the
// local address as hex "ADDRESS:PORT" of any length.
std::uint64_t socket_inode_in_table(std::string_view table, std::uint16_t port) {
  constexpr int LOCAL_ADDRESS_FIELD = 1;
  constexpr int INODE_FIELD = 9;
  table.remove_prefix(std::min(table.find('\n'), table.size()));  // the column titles
  while (!table.empty()) {
    table.remove_prefix(1);
    const std::size_t line_end = std::min(table.find('\n'), table.size());
    std::string_view line = table.substr(0, line_end);
    table.remove_prefix(line_end);

    std::string_view fields[INODE_FIELD + 1];
    for (auto& field : fields) field = next_field(line);
    const std::string_view local = fields[LOCAL_ADDRESS_FIELD];
    const std::size_t colon = local.rfind(':');
    if (colon == std::string_view::npos || parse_number<std::uint16_t>(local.substr(colon + 1), 16) != port) continue;
    const std::uint64_t inode = parse_number<std::uint64_t>(fields[INODE_FIELD], 10).value_or(0);
    if (inode != 0) return inode;
  }
  return 0;
}

// The inode in the first of `tables` that has one for `port`, or 0; nullopt when a table that had
// to be read could not be.
std::optional<std::uint64_t> socket_inode_for_port(std::initializer_list<const char*> tables, std::uint16_t port) {
  for (const char* path : tables) {
    const std::optional<std::string> table = read_proc_file(path);
    if (!table) return std::nullopt;
    if (const std::uint64_t inode = socket_inode_in_table(*table, port); inode != 0) return inode;
  }
  return 0;
}

bool is_process_id(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Whether the process whose /proc directory entry is `pid` has a descriptor linking to `link`.
// Processes whose descriptors we may not read (other users' without privileges) do not.
bool process_holds(int proc_directory, const char* pid, std::string_view link) {
  const std::string fd_path = std::string(pid) + "/fd";
  const int fd_directory = ::openat(proc_directory, fd_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_directory < 0) return false;
  const UniqueDirectory descriptors(::fdopendir(fd_directory));
  if (!descriptors) {
    ::close(fd_directory);
    return false;
  }
  std::array<char, 64> target;  // "socket:[" and a 64-bit inode fit
  while (const dirent* entry = ::readdir(descriptors.get())) {
    const ssize_t length = ::readlinkat(fd_directory, entry->d_name, target.data(), target.size());
    if (length >= 0 && std::string_view(target.data(), static_cast<std::size_t>(length)) == link) return true;
  }
  return false;
}

std::optional<std::uint32_t> process_holding_socket(std::uint64_t inode) {
  const std::string link = "socket:[" + std::to_string(inode) + "]";
  const UniqueDirectory proc(::opendir("/proc"));
  if (!proc) return std::nullopt;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!is_process_id(entry->d_name) || !process_holds(::dirfd(proc.get()), entry->d_name, link)) continue;
    return parse_number<std::uint32_t>(entry->d_name, 10);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> owner_of_local_port(FlowProtocol protocol, std::uint16_t port) {
  if (port == 0) return std::nullopt;
  const std::optional<std::uint64_t> inode =
      protocol == FlowProtocol::Tcp ? socket_inode_for_port({"/proc/net/tcp", "/proc/net/tcp6"}, port)
                                    : socket_inode_for_port({"/proc/net/udp", "/proc/net/udp6"}, port);
  if (!inode || *inode == 0) return std::nullopt;
  return process_holding_socket(*inode);
}

std::optional<std::string> process_name_for_pid(std::uint32_t pid) {
  constexpr std::string_view DELETED_MARKER = " (deleted)";  // the executable was replaced or removed
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, PATH_MAX> target;
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) == target.size()) return std::nullopt;
  std::string_view path(target.data(), static_cast<std::size_t>(length));
  if (path.ends_with(DELETED_MARKER)) path.remove_suffix(DELETED_MARKER.size());
  path.remove_prefix(path.rfind('/') + 1);  // npos + 1 is 0: no slash keeps the whole path
  std::string lowered = lower_case(path);
  if (lowered.empty()) return std::nullopt;
  return lowered;
}

}  // namespace zav::platform
