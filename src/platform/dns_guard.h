#pragma once
// The DNS guard keeps name resolution from leaving around the tunnel: while it is held, every
// outbound connection to remote port 53 (TCP, or UDP datagrams; IPv4 and IPv6) is blocked unless
// it leaves through the tunnel adapter. On Linux the rules live in an nftables table owned by the
// guard's netlink socket, so the kernel removes them when the guard is closed or the process ends
// in any way, like a dynamic filtering session. Loopback stays open so that a local resolver
// (which forwards through the adapter) keeps working. On Windows the filters of
// windows/dns_guard_filters.h live in a dynamic session of the filtering engine.
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/platform_error.h"

namespace zav::platform {

class DnsGuard {
 public:
  struct Engine;
  struct EngineDeleter {
    void operator()(Engine* engine) const;
  };

  explicit DnsGuard(std::unique_ptr<Engine, EngineDeleter> engine);
  DnsGuard(DnsGuard&&) noexcept;
  DnsGuard& operator=(DnsGuard&&) noexcept;
  // Dropping a guard without close_dns_guard still removes its rules (the socket closes).
  ~DnsGuard();

#ifndef _WIN32
  // The name of the nftables table holding the rules.
  const std::string& table_name() const;
#endif

 private:
  friend void close_dns_guard(DnsGuard guard);
  std::unique_ptr<Engine, EngineDeleter> engine_;
};

// Installs the guard for the adapter `interface_luid` (on Linux its interface index). Failures:
// "DNS guard engine rejected" (no netlink socket; the engine refused the session), "DNS guard
// filter rejected" (the rules were refused; nothing stays installed). Both carry the system's
// error as their cause.
Result<DnsGuard, PlatformError> install_dns_guard(std::uint64_t interface_luid);

// Removes the rules and releases the engine. A failure writes "DNS_GUARD_CLOSE_FAILED" on standard
// error and carries on (the rules still vanish with the engine's socket).
void close_dns_guard(DnsGuard guard);

}  // namespace zav::platform
