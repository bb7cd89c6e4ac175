#include <netdb.h>
#include <sys/socket.h>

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
    if (auto address = address_of(answer->ai_addr, answer->ai_addrlen)) addresses.push_back(*address);
  }
  ::freeaddrinfo(answers);
  return addresses;
}

}  // namespace zav::platform
