// The DNS guard on Windows: the two blocking filters of dns_guard_filters.h in a dynamic session
// of the filtering engine, which removes them when the engine handle closes or the process ends.
#include "platform/dns_guard.h"

#include <windows.h>

#include <string>
#include <variant>

#include "platform/status_output.h"
#include "platform/windows/dns_guard_filters.h"
#include "platform/windows/filtering_engine.h"
#include "platform/windows/win32.h"

namespace zav::platform {

namespace wfp = windows::wfp;

struct DnsGuard::Engine {
  HANDLE handle = nullptr;
};

void DnsGuard::EngineDeleter::operator()(Engine* engine) const {
  if (engine->handle != nullptr) FwpmEngineClose0(engine->handle);
  delete engine;
}

DnsGuard::DnsGuard(std::unique_ptr<Engine, EngineDeleter> engine) : engine_(std::move(engine)) {}
DnsGuard::DnsGuard(DnsGuard&&) noexcept = default;
DnsGuard& DnsGuard::operator=(DnsGuard&&) noexcept = default;
DnsGuard::~DnsGuard() = default;

namespace {

GUID to_guid(const windows::Guid& guid) {
  GUID out;
  out.Data1 = guid.data1;
  out.Data2 = guid.data2;
  out.Data3 = guid.data3;
  for (std::size_t i = 0; i < guid.data4.size(); ++i) out.Data4[i] = guid.data4[i];
  return out;
}

// Adds one described filter. The engine copies what it is given, so the records live only here.
DWORD add_filter(HANDLE engine, const windows::FilterDescription& description) {
  std::wstring name(description.display_name.begin(), description.display_name.end());
  std::uint64_t values[2] = {};
  wfp::FilterCondition conditions[2] = {};
  for (std::size_t i = 0; i < description.conditions.size(); ++i) {
    const windows::FilterCondition& condition = description.conditions[i];
    conditions[i].field_key = to_guid(condition.field);
    conditions[i].match_type =
        condition.match == windows::MatchType::Equal ? wfp::MatchType::Equal : wfp::MatchType::NotEqual;
    if (const auto* port = std::get_if<std::uint16_t>(&condition.value)) {
      conditions[i].condition_value.type = wfp::DataType::Uint16;
      conditions[i].condition_value.uint16 = *port;
    } else {
      values[i] = std::get<std::uint64_t>(condition.value);
      conditions[i].condition_value.type = wfp::DataType::Uint64;
      conditions[i].condition_value.uint64 = &values[i];
    }
  }
  wfp::Filter filter{};
  filter.display_data.name = name.data();
  filter.layer_key = to_guid(description.layer);
  filter.sublayer_key = to_guid(description.sublayer);
  filter.weight.type = wfp::DataType::Empty;
  filter.condition_count = static_cast<std::uint32_t>(description.conditions.size());
  filter.conditions = conditions;
  filter.action.type = description.action;
  return FwpmFilterAdd0(engine, &filter, nullptr, nullptr);
}

}  // namespace

Result<DnsGuard, PlatformError> install_dns_guard(std::uint64_t interface_luid) {
  wfp::Session session{};
  session.flags = windows::SESSION_FLAG_DYNAMIC;
  session.transaction_wait_timeout_ms = windows::TRANSACTION_WAIT_MS;
  HANDLE handle = nullptr;
  if (const DWORD status = FwpmEngineOpen0(nullptr, windows::RPC_AUTHN_WINNT, nullptr, &session, &handle);
      status != ERROR_SUCCESS) {
    return unexpected(PlatformError::with_os_cause(PlatformErrorKind::DnsGuardEngineRejected, windows::win32_error(status)));
  }
  // Closing the engine on failure removes a filter already added: the session is dynamic.
  std::unique_ptr<DnsGuard::Engine, DnsGuard::EngineDeleter> engine(new DnsGuard::Engine{handle});
  for (const windows::FilterDescription& filter : windows::dns_guard_filters(interface_luid)) {
    if (const DWORD status = add_filter(handle, filter); status != ERROR_SUCCESS) {
      return unexpected(
          PlatformError::with_os_cause(PlatformErrorKind::DnsGuardFilterRejected, windows::win32_error(status)));
    }
  }
  return DnsGuard(std::move(engine));
}

void close_dns_guard(DnsGuard guard) {
  const HANDLE handle = std::exchange(guard.engine_->handle, nullptr);
  if (FwpmEngineClose0(handle) != ERROR_SUCCESS) print_status("DNS_GUARD_CLOSE_FAILED", StatusStream::Stderr);
}

}  // namespace zav::platform
