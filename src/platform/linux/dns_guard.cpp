#include "platform/dns_guard.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <vector>

#include "platform/linux/netfilter_sockets.h"
#include "platform/linux/unique_fd.h"
#include "platform/status_output.h"
#include "platform/system_library.h"

namespace zav::platform {

namespace {

constexpr std::uint32_t LOOPBACK_INDEX = 1;

// The few calls of libnftables the guard makes. The library (with the libraries it brings, over
// 1 MiB of pages nothing else shares) is loaded only while the rules are installed: what keeps
// them is the netlink socket they were sent on, not the library.
struct Nftables {
  SystemLibrary library;
  decltype(&::nft_ctx_new) ctx_new;
  decltype(&::nft_ctx_free) ctx_free;
  decltype(&::nft_ctx_buffer_output) ctx_buffer_output;
  decltype(&::nft_ctx_buffer_error) ctx_buffer_error;
  decltype(&::nft_ctx_get_error_buffer) ctx_get_error_buffer;
  decltype(&::nft_run_cmd_from_buffer) run_cmd_from_buffer;
  // GMP's mp_set_memory_functions (libnftables needs GMP).
  void (*gmp_set_memory_functions)(void* (*)(std::size_t), void* (*)(void*, std::size_t, std::size_t),
                                   void (*)(void*, std::size_t));
};

Result<Nftables, ErrorSource> load_nftables() {
  auto library = SystemLibrary::open(ZAV_NFTABLES_LIBRARY);
  if (!library) return unexpected(library.error());
  Nftables nftables{std::move(*library)};
  std::optional<ErrorSource> missing;
  const auto bind = [&](auto& slot, const char* name) {
    auto found = nftables.library.find<std::remove_pointer_t<std::remove_reference_t<decltype(slot)>>>(name);
    if (found) {
      slot = *found;
    } else if (!missing) {
      missing = found.error();
    }
  };
  bind(nftables.ctx_new, "nft_ctx_new");
  bind(nftables.ctx_free, "nft_ctx_free");
  bind(nftables.ctx_buffer_output, "nft_ctx_buffer_output");
  bind(nftables.ctx_buffer_error, "nft_ctx_buffer_error");
  bind(nftables.ctx_get_error_buffer, "nft_ctx_get_error_buffer");
  bind(nftables.run_cmd_from_buffer, "nft_run_cmd_from_buffer");
  bind(nftables.gmp_set_memory_functions, "__gmp_set_memory_functions");
  if (missing) return unexpected(*missing);
  return nftables;
}

// The library reports errors as text in its error buffer; its first line names the failure.
ErrorSource library_error(const Nftables& nftables, nft_ctx* context) {
  std::string text = nftables.ctx_get_error_buffer(context);
  text = text.substr(0, text.find('\n'));
  return ErrorSource(text.empty() ? "nftables command failed" : text);
}

std::string unique_table_name() {
  static std::atomic<unsigned> next{0};
  return "zav_dns_guard_" + std::to_string(::getpid()) + "_" + std::to_string(next++);
}

}  // namespace

struct DnsGuard::Engine {
  // The netlink socket the rules were sent on owns the table: closing it (or the process ending)
  // removes it. These are its own descriptors, taken before the library's context closed its.
  std::vector<linux_backend::UniqueFd> owners;
  std::string table;
};

void DnsGuard::EngineDeleter::operator()(Engine* engine) const { delete engine; }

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
  auto nftables = load_nftables();
  if (!nftables) {
    return unexpected(PlatformError(PlatformErrorKind::DnsGuardEngineRejected,
                                    ErrorSource("nftables library unavailable", nftables.error())));
  }
  const std::set<ino_t> sockets_before = linux_backend::open_netfilter_sockets();
  // A context points GMP's allocator at the library's own functions. GMP outlives the library when
  // something else loaded it too (GnuTLS, once QUIC was tried), so GMP's own are put back before
  // the library goes; nothing else calls GMP while the guard is being installed.
  const auto free_context = [&nftables = *nftables](nft_ctx* context) {
    nftables.ctx_free(context);
    nftables.gmp_set_memory_functions(nullptr, nullptr, nullptr);
  };
  const std::unique_ptr<nft_ctx, decltype(free_context)> context(nftables->ctx_new(NFT_CTX_DEFAULT), free_context);
  (void)linux_backend::new_netfilter_sockets(sockets_before);  // marked at once; taken once the rules are in
  if (context == nullptr) {
    return unexpected(PlatformError(PlatformErrorKind::DnsGuardEngineRejected, ErrorSource("no nftables context")));
  }
  std::unique_ptr<DnsGuard::Engine, DnsGuard::EngineDeleter> engine(new DnsGuard::Engine{{}, unique_table_name()});
  nftables->ctx_buffer_output(context.get());
  nftables->ctx_buffer_error(context.get());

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
  if (nftables->run_cmd_from_buffer(context.get(), rules.c_str()) != 0) {
    return unexpected(PlatformError(PlatformErrorKind::DnsGuardFilterRejected, library_error(*nftables, context.get())));
  }
  for (int fd : linux_backend::new_netfilter_sockets(sockets_before)) {
    linux_backend::UniqueFd owner(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!owner) return unexpected(PlatformError::with_os_cause(PlatformErrorKind::DnsGuardEngineRejected, errno));
    engine->owners.push_back(std::move(owner));
  }
  if (engine->owners.empty()) {
    return unexpected(PlatformError(PlatformErrorKind::DnsGuardEngineRejected, ErrorSource("no nftables socket")));
  }
  return DnsGuard(std::move(engine));
}

void close_dns_guard(DnsGuard guard) {
  bool closed = true;
  for (auto& owner : guard.engine_->owners) closed &= ::close(owner.release()) == 0;
  if (!closed) print_status("DNS_GUARD_CLOSE_FAILED", StatusStream::Stderr);
}

}  // namespace zav::platform
