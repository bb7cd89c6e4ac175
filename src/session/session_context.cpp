#include "session/session_context.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <limits>

#include "common/diagnostics.h"

namespace zav::session {

void SessionContext::fail(std::string_view what, const ClientError& error) {
  diagnostic_event(DiagnosticLevel::Warn, what, {{"message", std::string(what)}, {"error", error.full_message()}});
  end_path();
}

void SessionContext::end_path() {
  stats->record_end(Clock::now());
  if (notifier) notifier();
  stop.cancel();
}

std::string describe_exception(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void spawn_session_task(asio::any_io_executor executor, std::function<asio::awaitable<void>()> body) {
  asio::co_spawn(std::move(executor), std::move(body), [](std::exception_ptr failure) {
    if (failure) {
      diagnostic_event(DiagnosticLevel::Warn, "ZAV session task failed unexpectedly",
                       {{"error", describe_exception(failure)}});
    }
  });
}

std::optional<std::uint64_t> allocate_object_id(std::atomic<std::uint64_t>& counter) {
  // The counter stops at the end of the space instead of wrapping, so no ID is handed out twice.
  std::uint64_t id = counter.load(std::memory_order_relaxed);
  do {
    if (id % 2 == 0 || id > protocol::MAX_CLIENT_OBJECT_ID) return std::nullopt;
  } while (!counter.compare_exchange_weak(id, id + 2, std::memory_order_relaxed));
  return id;
}

}  // namespace zav::session
