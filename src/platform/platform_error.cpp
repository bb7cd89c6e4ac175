#include "platform/platform_error.h"

namespace zav::platform {

std::string_view message_of(PlatformErrorKind kind) {
  switch (kind) {
    case PlatformErrorKind::Os: return "operating-system error";
    case PlatformErrorKind::InvalidAdapterName: return "invalid adapter name";
    case PlatformErrorKind::AdapterCreationFailed: return "Wintun adapter creation failed";
    case PlatformErrorKind::AdapterIndexUnavailable: return "adapter index unavailable";
    case PlatformErrorKind::SendFailed: return "Wintun send failed";
    case PlatformErrorKind::ReceiveFailed: return "Wintun receive failed";
    case PlatformErrorKind::HelperStopFailed: return "network helper stop failed";
    case PlatformErrorKind::HelperCleanupFailed: return "network helper cleanup failed";
    case PlatformErrorKind::HelperTimedOut: return "network helper timed out";
    case PlatformErrorKind::HelperStopped: return "network helper stopped";
    case PlatformErrorKind::HelperFailed: return "network helper failed";
    case PlatformErrorKind::HelperOutputLimit: return "network helper output limit";
    case PlatformErrorKind::Utf8: return "invalid UTF-8";
    case PlatformErrorKind::Parse: return "invalid number";
    case PlatformErrorKind::PhysicalIndexRejected: return "physical interface index rejected";
    case PlatformErrorKind::InvalidTunnelInterface: return "invalid tunnel interface";
    case PlatformErrorKind::DnsGuardEngineRejected: return "DNS guard engine rejected";
    case PlatformErrorKind::DnsGuardFilterRejected: return "DNS guard filter rejected";
    case PlatformErrorKind::ExecutableDirectory: return "executable directory";
    case PlatformErrorKind::DllIntegrityMismatch: return "Wintun DLL integrity mismatch";
    case PlatformErrorKind::DllLoadFailed: return "Wintun DLL load failed";
    case PlatformErrorKind::EntryPointMissing: return "Wintun entry point missing";
    case PlatformErrorKind::SessionFailed: return "Wintun session failed";
    case PlatformErrorKind::SystemDirectoryMissing: return "system directory missing";
  }
  return "platform error";
}

PlatformError::PlatformError(PlatformErrorKind kind, std::optional<ErrorSource> cause)
    : kind_(kind), message_(message_of(kind)), cause_(std::move(cause)) {}

PlatformError::PlatformError(PlatformErrorKind kind, std::string message, std::error_code code)
    : kind_(kind), message_(std::move(message)), code_(code) {}

PlatformError PlatformError::os(std::error_code code) {
  return PlatformError(PlatformErrorKind::Os, code.message(), code);
}

PlatformError PlatformError::os_errno(int errno_value) {
  return os(std::error_code(errno_value, std::system_category()));
}

PlatformError PlatformError::parse(std::string message) {
  return PlatformError(PlatformErrorKind::Parse, std::move(message), {});
}

PlatformError PlatformError::utf8(std::string message) {
  return PlatformError(PlatformErrorKind::Utf8, std::move(message), {});
}

PlatformError PlatformError::with_os_cause(PlatformErrorKind kind, int errno_value) {
  return with_os_cause(kind, std::error_code(errno_value, std::system_category()));
}

PlatformError PlatformError::with_os_cause(PlatformErrorKind kind, std::error_code code) {
  return PlatformError(kind, ErrorSource::from_error_code(code));
}

}  // namespace zav::platform
