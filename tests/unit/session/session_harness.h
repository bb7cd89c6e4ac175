#pragma once
// A session over an in-memory duplex pipe with a scripted server peer on the other end, plus a
// diagnostics recorder. Tests run on one io_context driven from the test thread.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/diagnostics.h"
#include "protocol/control.h"
#include "protocol/frame_io_async.h"
#include "session/duplex_pipe.h"
#include "session/session.h"

namespace zav::session::test {

using namespace std::chrono_literals;
using protocol::Frame;
using protocol::FrameType;

class RecordingDiagnostics : public DiagnosticRecorder {
 public:
  void record(DiagnosticEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<DiagnosticEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.message == message; }));
  }
  std::optional<DiagnosticEvent> find(std::string_view message) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (e.message == message) return e;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DiagnosticEvent> events_;
};

inline std::string field(const DiagnosticEvent& event, std::string_view name) {
  for (const auto& [key, value] : event.fields) {
    if (key == name) return value;
  }
  return {};
}

inline TransportSettings quick_settings() {
  TransportSettings settings;
  settings.keepalive_interval = 30s;  // no PING unless a test asks for one
  settings.operation_timeout = 40s;
  settings.stream_open_timeout = 5s;
  return settings;
}

inline Frame frame(FrameType type, std::uint64_t object_id = 0, std::uint64_t offset = 0,
                   std::vector<std::uint8_t> payload = {}) {
  auto made = protocol::Frame::make(type, 0, object_id, offset, protocol::PayloadBuffer(payload));
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
  return std::move(*made);
}

inline protocol::TargetAddress example_target(std::uint16_t port = 443) {
  return protocol::TargetAddress::domain("example.com", port);
}

// A body run() drives, with what it leaves; shared with its coroutine so that each outlives the other.
template <typename T>
struct TestCall {
  std::function<asio::awaitable<T>()> body;
  asio::cancellation_signal cancel;
  std::optional<T> value;
  std::exception_ptr failure;
  bool done = false;
};

template <typename T>
asio::awaitable<void> run_call(std::shared_ptr<TestCall<T>> call) {
  call->value.emplace(co_await call->body());
}

inline asio::awaitable<void> run_task(std::shared_ptr<TestCall<bool>> call, asio::awaitable<void> task) {
  co_await std::move(task);
  call->value = true;
}

class SessionHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = std::make_shared<RecordingDiagnostics>();
    set_diagnostic_recorder(recorder_);
  }
  void TearDown() override {
    if (session_) {
      run([this]() -> asio::awaitable<void> { (void)co_await session_->close(); });
    }
    session_.reset();
    server_.reset();
    // Let tasks of the closed session finish.
    io_.restart();
    io_.run_for(50ms);
    set_diagnostic_recorder(nullptr);
  }

  // Starts a session whose server end the test drives.
  void start(TransportSettings settings = quick_settings(), Capabilities selected = CAP_SESSION_GROUP_V1,
             std::size_t pipe_capacity = 256 * 1024, std::shared_ptr<QuicNativePlane> plane = nullptr) {
    auto [client, server] = make_duplex_pipe(io_.get_executor(), pipe_capacity);
    server_.emplace(std::move(server));
    SessionOptions options;
    options.negotiated.selected = selected;
    options.quic_plane = std::move(plane);
    options.path_closed = [this] { ++path_closed_calls_; };
    auto created = ClientSession::create(io_.get_executor(), split_byte_stream(std::move(client)), settings,
                                         std::move(options));
    ASSERT_TRUE(created.has_value()) << created.error();
    session_ = *created;
  }

  // Runs `body` on the io_context until it finishes (with a generous safety limit). A body still
  // running at the limit is cancelled and driven to its end before this returns: left behind, it
  // would later write its outcome into this frame's dead stack (or touch the test's dead locals)
  // while another run() drives the io_context, on a slow machine typically during TearDown.
  template <typename T>
  T run(std::function<asio::awaitable<T>()> body, std::chrono::steady_clock::duration limit = 20s) {
    auto call = std::make_shared<TestCall<T>>();
    call->body = std::move(body);
    start_call(call, run_call(call));
    drive_until([&] { return call->done; }, limit);
    if (!call->done) {
      ADD_FAILURE() << "test coroutine did not finish";
      end_call(*call, limit);
      throw std::runtime_error("test coroutine did not finish");
    }
    if (call->failure) std::rethrow_exception(call->failure);
    return std::move(*call->value);
  }
  void run(std::function<asio::awaitable<void>()> body, std::chrono::steady_clock::duration limit = 20s) {
    run<bool>([&]() -> asio::awaitable<bool> { co_await body(); co_return true; }, limit);
  }

  // A task of the test that runs beside the test body. Whatever it refers to must be declared
  // before the guard: when the scope ends first (a failed check, an exception), the guard cancels
  // the task and drives it to its end, so it never resumes into what the scope left behind.
  class ScopedTask {
   public:
    ScopedTask(SessionHarness& harness, std::shared_ptr<TestCall<bool>> call)
        : harness_(harness), call_(std::move(call)) {}
    ScopedTask(const ScopedTask&) = delete;
    ScopedTask& operator=(const ScopedTask&) = delete;
    ~ScopedTask() {
      if (!call_->done) harness_.end_call(*call_, 20s);
    }

   private:
    SessionHarness& harness_;
    std::shared_ptr<TestCall<bool>> call_;
  };
  [[nodiscard]] ScopedTask spawn(asio::awaitable<void> task) {
    auto call = std::make_shared<TestCall<bool>>();
    start_call(call, run_task(call, std::move(task)));
    return ScopedTask(*this, std::move(call));
  }

  template <typename T>
  void start_call(const std::shared_ptr<TestCall<T>>& call, asio::awaitable<void> body) {
    asio::co_spawn(io_, std::move(body), asio::bind_cancellation_slot(call->cancel.slot(), [call](std::exception_ptr e) {
      call->failure = e;
      call->done = true;
    }));
  }
  // Cancels a call that is still running and drives it to its end. One that ignores cancellation
  // cannot be left running: fail loudly rather than corrupt memory.
  template <typename T>
  void end_call(TestCall<T>& call, std::chrono::steady_clock::duration limit) {
    call.cancel.emit(asio::cancellation_type::terminal);
    drive_until([&] { return call.done; }, limit);
    if (!call.done) std::abort();
  }

  template <typename Predicate>
  void drive_until(Predicate done, std::chrono::steady_clock::duration limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io_.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(10ms);
      if (io_.stopped()) io_.restart();
    }
  }

  // The next frame the client wrote, skipping keepalive PINGs unless asked for.
  asio::awaitable<std::optional<Frame>> server_read(bool skip_pings = true, std::chrono::steady_clock::duration limit = 5s) {
    for (;;) {
      auto got = co_await with_timeout(protocol::async_read_frame(*server_), limit);
      if (!got || !*got) co_return std::nullopt;
      if (skip_pings && (*got)->type() == FrameType::Ping) continue;
      co_return std::move(**got);
    }
  }
  Frame read_frame_now(bool skip_pings = true) {
    auto got = run<std::optional<Frame>>([&] { return server_read(skip_pings); });
    if (!got) throw std::runtime_error("no frame from the client");
    return std::move(*got);
  }
  void server_send(Frame f) {
    run([&]() -> asio::awaitable<void> {
      auto sent = co_await protocol::async_write_frame(*server_, f);
      EXPECT_TRUE(sent.has_value());
    });
  }
  // Waits until the session has been cancelled (a task failed).
  void wait_closed(std::chrono::steady_clock::duration limit = 10s) {
    drive_until([&] { return session_->is_closed(); }, limit);
    ASSERT_TRUE(session_->is_closed());
  }
  // The error event a failing task left.
  std::string task_error(std::string_view message) {
    drive_until([&] { return recorder_->find(message).has_value(); }, 5s);
    auto event = recorder_->find(message);
    return event ? field(*event, "error") : std::string("<no event>");
  }

  asio::io_context io_;
  std::optional<DuplexPipeEnd> server_;
  std::shared_ptr<ClientSession> session_;
  std::shared_ptr<RecordingDiagnostics> recorder_;
  int path_closed_calls_ = 0;
};

}  // namespace zav::session::test
