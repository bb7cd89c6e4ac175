#pragma once
// The diagnostics facade: session, stream, association and packet-plane code raise events (level,
// message, fields). No recorder is installed by default, so an event then costs one atomic load;
// tests install a recorder to assert on events.
#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav {

enum class DiagnosticLevel { Trace, Debug, Info, Warn, Error };

struct DiagnosticField {
  std::string_view name;
  std::string value;
};

struct DiagnosticEvent {
  DiagnosticLevel level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

class DiagnosticRecorder {
 public:
  virtual ~DiagnosticRecorder() = default;
  virtual void record(DiagnosticEvent event) = 0;
};

namespace detail {
extern std::atomic<bool> diagnostics_enabled;
void deliver_event(DiagnosticLevel level, std::string_view message, std::initializer_list<DiagnosticField> fields);
}  // namespace detail

// Raises an event. Field values are only formatted by the caller; keep them cheap.
inline void diagnostic_event(DiagnosticLevel level, std::string_view message,
                             std::initializer_list<DiagnosticField> fields = {}) {
  if (detail::diagnostics_enabled.load(std::memory_order_relaxed)) {
    detail::deliver_event(level, message, fields);
  }
}

// Installs (or with nullptr removes) the process-wide recorder.
void set_diagnostic_recorder(std::shared_ptr<DiagnosticRecorder> recorder);

}  // namespace zav
