#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/system_resolver.h"

namespace zav::platform {

namespace ip = boost::asio::ip;

ResolveResult look_up_with_system(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* answers = nullptr;
  const std::string service = std::to_string(port);
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &answers);
  if (status != 0) {
    const std::string reason =
        status == EAI_SYSTEM ? std::system_category().message(errno) : std::string(::gai_strerror(status));
    return unexpected("failed to look up address information: " + reason);
  }
  std::vector<ip::address> addresses;
  for (const addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next) {
    if (answer->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(answer->ai_addr);
      addresses.emplace_back(ip::address_v4(ntohl(v4->sin_addr.s_addr)));
    } else if (answer->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(answer->ai_addr);
      ip::address_v6::bytes_type bytes;
      std::copy(std::begin(v6->sin6_addr.s6_addr), std::end(v6->sin6_addr.s6_addr), bytes.begin());
      addresses.emplace_back(ip::address_v6(bytes, v6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(answers);
  return addresses;
}

}  // namespace zav::platform
