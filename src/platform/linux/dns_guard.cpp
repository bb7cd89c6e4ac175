#include "platform/dns_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>

#include "platform/status_output.h"

namespace zav::platform {

namespace {

constexpr std::uint32_t LOOPBACK_INDEX = 1;

// The library reports errors as text in its error buffer; its first line names the failure.
ErrorSource library_error(nft_ctx* context) {
  std::string text = nft_ctx_get_error_buffer(context);
  text = text.substr(0, text.find('\n'));
  return ErrorSource(text.empty() ? "nftables command failed" : text);
}

bool is_netfilter_socket(int fd) {
  int domain = 0;
  int protocol = 0;
  socklen_t length = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_NETLINK) return false;
  length = sizeof protocol;
  return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 && protocol == NETLINK_NETFILTER;
}

std::set<int> open_descriptors() {
  std::set<int> descriptors;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') descriptors.insert(std::atoi(entry->d_name));
    }
    descriptors.erase(::dirfd(dir));  // the listing's own descriptor
    ::closedir(dir);
  }
  return descriptors;
}

// The library opens its netlink socket without close-on-exec. A child started later
// would inherit it and keep the table alive after the core ends, so mark the new netfilter sockets.
void keep_new_netfilter_sockets_private(const std::set<int>& before) {
  for (int fd : open_descriptors()) {
    if (!before.contains(fd) && is_netfilter_socket(fd)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

std::string unique_table_name() {
  static std::atomic<unsigned> next{0};
  return "zav_dns_guard_" + std::to_string(::getpid()) + "_" + std::to_string(next++);
}

}  // namespace

struct DnsGuard::Engine {
  // The context's netlink socket owns the table: closing it (or the process ending) removes it.
  nft_ctx* context;
  std::string table;
};

void DnsGuard::EngineDeleter::operator()(Engine* engine) const {
  nft_ctx_free(engine->context);
  delete engine;
}

DnsGuard::DnsGuard(std::unique_ptr<Engine, EngineDeleter> engine) : engine_(std::move(engine)) {}
DnsGuard::DnsGuard(DnsGuard&&) noexcept = default;
DnsGuard& DnsGuard::operator=(DnsGuard&&) noexcept = default;
DnsGuard::~DnsGuard() = default;

const std::string& DnsGuard::table_name() const { return engine_->table; }

Result<DnsGuard, PlatformError> install_dns_guard(std::uint64_t interface_luid) {
  if (interface_luid == 0 || interface_luid > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(
        PlatformError(PlatformErrorKind::DnsGuardFilterRejected, ErrorSource("interface index out of range")));
  }
  // The library ends the process when it cannot open its netlink socket: try one first.
  const int probe = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (probe < 0) return unexpected(PlatformError::with_os_cause(PlatformErrorKind::DnsGuardEngineRejected, errno));
  ::close(probe);
  const std::set<int> descriptors_before = open_descriptors();
  nft_ctx* context = nft_ctx_new(NFT_CTX_DEFAULT);
  keep_new_netfilter_sockets_private(descriptors_before);
  if (context == nullptr) {
    return unexpected(PlatformError(PlatformErrorKind::DnsGuardEngineRejected, ErrorSource("no nftables context")));
  }
  std::unique_ptr<DnsGuard::Engine, DnsGuard::EngineDeleter> engine(new DnsGuard::Engine{context, unique_table_name()});
  nft_ctx_buffer_output(context);
  nft_ctx_buffer_error(context);

  // One transaction: the table and its chain appear together or not at all. A TCP connection is
  // reset at once, as a blocked connect fails at once on Windows (a dropped SYN would leave the
  // application waiting for its connect time-out); a datagram is dropped, which fails its send.
  const std::string off_adapter =
      "    meta oif != { " + std::to_string(LOOPBACK_INDEX) + ", " + std::to_string(interface_luid) + " } ";
  const std::string rules = "table inet " + engine->table +
                            " {\n"
                            "  flags owner\n"
                            "  chain dns_output {\n"
                            "    type filter hook output priority filter; policy accept;\n" +
                            off_adapter + "tcp dport 53 reject with tcp reset\n" + off_adapter +
                            "udp dport 53 drop\n"
                            "  }\n"
                            "}\n";
  if (nft_run_cmd_from_buffer(context, rules.c_str()) != 0) {
    return unexpected(PlatformError(PlatformErrorKind::DnsGuardFilterRejected, library_error(context)));
  }
  return DnsGuard(std::move(engine));
}

void close_dns_guard(DnsGuard guard) {
  const std::string command = "delete table inet " + guard.engine_->table;
  if (nft_run_cmd_from_buffer(guard.engine_->context, command.c_str()) != 0) {
    print_status("DNS_GUARD_CLOSE_FAILED", StatusStream::Stderr);
  }
}

}  // namespace zav::platform
