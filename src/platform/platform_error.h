#pragma once
// The platform layer's errors: a closed set of kinds with fixed messages. `Os` carries the
// operating system's own error (its code and text); `Parse` and `Utf8` carry the decoding error's
// text. Other kinds may carry the operating-system error that led to them as their cause.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace zav::platform {

enum class PlatformErrorKind {
  Os,
  InvalidAdapterName,
  AdapterCreationFailed,
  AdapterIndexUnavailable,
  SendFailed,
  ReceiveFailed,
  HelperStopFailed,
  HelperCleanupFailed,
  HelperTimedOut,
  HelperStopped,
  HelperFailed,
  HelperOutputLimit,
  Utf8,
  Parse,
  PhysicalIndexRejected,
  InvalidTunnelInterface,
  DnsGuardEngineRejected,
  DnsGuardFilterRejected,
  // Windows: loading the adapter's library and starting the helper.
  ExecutableDirectory,
  DllIntegrityMismatch,
  DllLoadFailed,
  EntryPointMissing,
  SessionFailed,
  SystemDirectoryMissing,
};

class PlatformError {
 public:
  PlatformError(PlatformErrorKind kind, std::optional<ErrorSource> cause = std::nullopt);
  static PlatformError os(std::error_code code);
  static PlatformError os_errno(int errno_value);
  static PlatformError parse(std::string message);
  static PlatformError utf8(std::string message);
  // The kind with the operating-system error as its cause.
  static PlatformError with_os_cause(PlatformErrorKind kind, int errno_value);
  static PlatformError with_os_cause(PlatformErrorKind kind, std::error_code code);

  PlatformErrorKind kind() const { return kind_; }
  // The fixed message of the kind, or the operating-system / decoding text.
  const std::string& message() const { return message_; }
  const std::optional<ErrorSource>& cause() const { return cause_; }
  // The operating-system error of an `Os` error (empty otherwise).
  std::error_code code() const { return code_; }
  // The message followed by its causes, joined with ": ".
  std::string full_message() const { return join_with_cause(message_, cause_); }

 private:
  PlatformError(PlatformErrorKind kind, std::string message, std::error_code code);

  PlatformErrorKind kind_;
  std::string message_;
  std::optional<ErrorSource> cause_;
  std::error_code code_;
};

std::string_view message_of(PlatformErrorKind kind);

}  // namespace zav::platform
