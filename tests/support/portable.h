#pragma once
// What tests ask of the system in a form that builds on Linux and Windows: environment variables,
// the process ID, what file permissions and socket pinning can do for this process, and the
// loopback interface's index.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>
#include <psapi.h>
#else
#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#endif

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zav::test {

// Sets `name` to `value` (on Windows as UTF-16, which is what the product reads there).
inline void set_environment(const char* name, const std::filesystem::path& value) {
#ifdef _WIN32
  const std::filesystem::path wide_name(name);
  SetEnvironmentVariableW(wide_name.c_str(), value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_environment(const char* name) {
#ifdef _WIN32
  const std::filesystem::path wide_name(name);
  SetEnvironmentVariableW(wide_name.c_str(), nullptr);
#else
  ::unsetenv(name);
#endif
}

// Sets a variable for a scope and gives it back its previous value (or none) at the end.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::filesystem::path& value) : name_(name) {
#ifdef _WIN32
    const std::filesystem::path wide_name(name);
    std::wstring previous(32767, L'\0');
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), previous.data(), static_cast<DWORD>(previous.size()));
    if (length > 0 && length < previous.size()) previous_ = previous.substr(0, length);
#else
    if (const char* previous = ::getenv(name)) previous_ = previous;
#endif
    set_environment(name, value);
  }
  ~ScopedEnvironment() {
    if (previous_) {
      set_environment(name_, *previous_);
    } else {
      unset_environment(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::filesystem::path> previous_;
};

inline std::uint32_t process_id() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

// Whether taking a file's write permission (on Windows: setting its read-only attribute) stops this
// process from writing it. Root on Linux writes through permissions, and so does wine run as
// root, so this tries it.
inline bool permissions_stop_writing() {
  namespace fs = std::filesystem;
  const fs::path probe = fs::temp_directory_path() / ("zav-permission-probe-" + std::to_string(process_id()));
  std::ofstream(probe) << "";
  fs::permissions(probe, fs::perms::owner_read);
  const bool stopped = !std::ofstream(probe, std::ios::app);
  fs::permissions(probe, fs::perms::owner_all);
  fs::remove(probe);
  return stopped;
}

// Whether taking every permission of a file stops this process from reading it. Windows has no
// such permission bit: std::filesystem only sets the read-only attribute there.
inline bool permissions_stop_reading() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() != 0;
#endif
}

// Whether this process may pin a socket to an interface: SO_BINDTODEVICE needs CAP_NET_RAW on
// Linux, IP_UNICAST_IF needs no privilege on Windows.
inline bool can_pin_sockets() {
#ifdef _WIN32
  return true;
#else
  return ::geteuid() == 0;
#endif
}

// The index of the loopback interface (0 if there is none). On Windows the software loopback
// interface of the interface table: wine answers GetBestInterface for 127.0.0.1 with the default
// route's interface.
inline std::uint32_t loopback_interface_index() {
#ifdef _WIN32
  MIB_IF_TABLE2* table = nullptr;
  if (GetIfTable2(&table) != NO_ERROR) return 0;
  std::uint32_t index = 0;
  for (ULONG i = 0; i < table->NumEntries && index == 0; ++i) {
    if (table->Table[i].Type == IF_TYPE_SOFTWARE_LOOPBACK) index = table->Table[i].InterfaceIndex;
  }
  FreeMibTable(table);
  return index;
#else
  return ::if_nametoindex("lo");
#endif
}

// Resident memory of this process: its working set on Windows.
inline std::size_t resident_bytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
#else
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace zav::test
