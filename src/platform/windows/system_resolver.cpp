#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "platform/system_resolver.h"
#include "platform/windows/win32.h"

namespace zav::platform {

namespace ip = boost::asio::ip;

namespace {

// Winsock must be started before its first look-up; once per process, never stopped.
int winsock_started() {
  static const int status = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return status;
}

}  // namespace

ResolveResult look_up_with_system(const std::string& host, std::uint16_t port) {
  const std::string prefix = "failed to look up address information: ";
  if (const int status = winsock_started(); status != 0) {
    return unexpected(prefix + windows::win32_error(static_cast<DWORD>(status)).message());
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* answers = nullptr;
  const std::wstring name = windows::widen(host);
  const std::wstring service = std::to_wstring(port);
  if (const int status = GetAddrInfoW(name.c_str(), service.c_str(), &hints, &answers); status != 0) {
    return unexpected(prefix + windows::win32_error(static_cast<DWORD>(status)).message());
  }
  std::vector<ip::address> addresses;
  for (const ADDRINFOW* answer = answers; answer != nullptr; answer = answer->ai_next) {
    if (auto address = address_of(answer->ai_addr, answer->ai_addrlen)) addresses.push_back(*address);
  }
  FreeAddrInfoW(answers);
  return addresses;
}

}  // namespace zav::platform
