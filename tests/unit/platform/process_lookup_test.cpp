#include "platform/process_lookup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/linux/unique_fd.h"
#include "socket_address.h"

namespace zav::platform {
namespace {

using linux_backend::UniqueFd;

std::uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

// A socket of `type` bound to an ephemeral port of `address` (IPv6 sockets take IPv4 too).
template <typename Address>
UniqueFd bound_socket(int type, const Address& address) {
  const sa_family_t family = reinterpret_cast<const sockaddr&>(address).sa_family;
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd);
  if (family == AF_INET6) {
    const int dual_stack = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &dual_stack, sizeof(dual_stack));
  }
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

TEST(ProcessLookup, FindsTheOwnerOfIpv4AndDualStackSockets) {
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char* what;
    UniqueFd fd;
    FlowProtocol protocol;
  };
  Case cases[] = {
      {"tcp v4", bound_socket(SOCK_STREAM, test::ipv4_address("127.0.0.1", 0)), FlowProtocol::Tcp},
      {"tcp dual stack", bound_socket(SOCK_STREAM, test::ipv6_address("::", 0)), FlowProtocol::Tcp},
      {"udp v4", bound_socket(SOCK_DGRAM, test::ipv4_address("127.0.0.1", 0)), FlowProtocol::Udp},
      {"udp dual stack", bound_socket(SOCK_DGRAM, test::ipv6_address("::", 0)), FlowProtocol::Udp},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.protocol == FlowProtocol::Tcp) {
      ASSERT_EQ(::listen(c.fd.get(), 1), 0);
    }
    const std::uint16_t port = local_port(c.fd.get());
    EXPECT_EQ(owner_of_local_port(c.protocol, port), own_pid);
  }
}

TEST(ProcessLookup, TheClientEndOfAConnectionIsFound) {
  const UniqueFd listener = bound_socket(SOCK_STREAM, test::ipv4_address("127.0.0.1", 0));
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  const UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto server = test::ipv4_address("127.0.0.1", local_port(listener.get()));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&server), sizeof(server)), 0);
  EXPECT_EQ(owner_of_local_port(FlowProtocol::Tcp, local_port(client.get())), static_cast<std::uint32_t>(::getpid()));
}

TEST(ProcessLookup, ProtocolsArePortSpacesOfTheirOwn) {
  const UniqueFd udp = bound_socket(SOCK_DGRAM, test::ipv4_address("127.0.0.1", 0));
  const std::uint16_t port = local_port(udp.get());
  // Nothing of ours holds the TCP port of that number; another process might, but not this one.
  EXPECT_NE(owner_of_local_port(FlowProtocol::Tcp, port), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(owner_of_local_port(FlowProtocol::Udp, 0), std::nullopt);
  EXPECT_EQ(owner_of_local_port(FlowProtocol::Tcp, 0), std::nullopt);
}

TEST(ProcessLookup, NameIsTheLowerCasedFileOfTheExecutable) {
  const auto own = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  std::string lowered = own;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(process_name_for_pid(static_cast<std::uint32_t>(::getpid())), lowered);
  EXPECT_EQ(process_name_for_pid(0), std::nullopt);
  EXPECT_EQ(process_name_for_pid(UINT32_MAX), std::nullopt);
}

// A program whose file was removed while it runs still has its name, without the kernel's marker.
TEST(ProcessLookup, NameOfAnExecutableThatWasRemoved) {
  const auto copy = std::filesystem::path(::testing::TempDir()) / ("Sleepy \xc3\x84 Copy " + std::to_string(::getpid()));
  std::filesystem::copy_file("/bin/sleep", copy, std::filesystem::copy_options::overwrite_existing);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(copy.c_str(), copy.c_str(), "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the child runs the copy rather than the test binary.
  std::optional<std::string> name;
  for (int i = 0; i < 200; ++i) {
    name = process_name_for_pid(static_cast<std::uint32_t>(child));
    if (name && name->starts_with("sleepy")) break;
    ::usleep(10'000);
  }
  std::filesystem::remove(copy);
  const auto after_removal = process_name_for_pid(static_cast<std::uint32_t>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const std::string expected = "sleepy \xc3\xa4 copy " + std::to_string(::getpid());
  EXPECT_EQ(name, expected);
  EXPECT_EQ(after_removal, expected);
}

}  // namespace
}  // namespace zav::platform
