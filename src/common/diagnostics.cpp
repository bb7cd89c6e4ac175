#include "common/diagnostics.h"

#include <mutex>

namespace zav {
namespace detail {

std::atomic<bool> diagnostics_enabled{false};

namespace {
std::mutex recorder_mutex;
std::shared_ptr<DiagnosticRecorder> current_recorder;
}  // namespace

void deliver_event(DiagnosticLevel level, std::string_view message, std::initializer_list<DiagnosticField> fields) {
  std::shared_ptr<DiagnosticRecorder> recorder;
  {
    std::lock_guard lock(recorder_mutex);
    recorder = current_recorder;
  }
  if (!recorder) return;
  DiagnosticEvent event{level, std::string(message), {}};
  event.fields.reserve(fields.size());
  for (const auto& field : fields) event.fields.emplace_back(std::string(field.name), field.value);
  recorder->record(std::move(event));
}

}  // namespace detail

void set_diagnostic_recorder(std::shared_ptr<DiagnosticRecorder> recorder) {
  std::lock_guard lock(detail::recorder_mutex);
  detail::current_recorder = std::move(recorder);
  detail::diagnostics_enabled.store(detail::current_recorder != nullptr, std::memory_order_relaxed);
}

}  // namespace zav
