#include "client/entry_point.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client/code_preparation.h"
#include "client/config_line.h"
#include "client/run_client.h"
#include "client/runtime.h"
#include "common/secure_wipe.h"
#include "platform/cpu_count.h"
#include "platform/status_output.h"
#include "platform/stop_requests.h"

namespace zav::client {
namespace {

namespace asio = boost::asio;

constexpr std::string_view VERSION_BANNER = "ZAV Windows 0.1.0";

bool has_switch(std::span<const std::string_view> arguments, std::string_view name) {
  return std::find(arguments.begin(), arguments.end(), name) != arguments.end();
}

int config_rejected() {
  platform::print_status("ERROR_CONFIG");
  return 2;
}

// Reads and validates the configuration line; the raw line is wiped over its whole capacity
// whatever the outcome, since it holds the token.
std::optional<config::NativeConfig> read_configuration() {
  auto line = read_config_line(platform::standard_input());
  if (!line) return std::nullopt;
  std::optional<config::NativeConfig> result;
  if (auto text = config_text_of(*line)) {
    if (auto parsed = config::parse_native_config(*text); parsed && parsed->server_address.address().is_v4()) {
      result = std::move(*parsed);
    }
  }
  secure_wipe(*line);
  return result;
}

// One blocking read of at most one byte; whatever it returns, the run stops.
void start_stdin_watcher(const StopToken& stop) {
  std::thread([stop] {
    std::uint8_t byte = 0;
    (void)platform::read_some(platform::standard_input(), std::span(&byte, 1));
    stop.cancel();
  }).detach();
}

// Work a run leaves behind when it returns (a session still saying goodbye to a server that does
// not answer) gets this long to finish before the runtime stops under it.
constexpr std::chrono::milliseconds LEFTOVER_WORK_LIMIT{300};

// The runtime: two event loops with a thread each (one loop on two usable CPUs or fewer). The main
// loop runs the supervisor and the packet loop, whose stack reads and writes the TUN; the connection
// loop runs the connection to the server, its session and every flow's relay, so that a relay, its
// logical stream or UDP association and the session's reader and writer wake each other on one
// thread (docs/architecture.md, "Threads and executors", says who owns what).
// Each loop's hint of one thread lets it skip waking another thread whenever more work is queued.
// Before, four threads shared one loop and every wake-up went through its queue to an idle thread
// (measured on 15 cores: about 11 thread switches per request and answer through the tunnel, and
// 4,700 connections per second against 6,500 with the two loops); spreading the flows over more
// loops gave fewer connections per second and no more throughput (the TLS connection is one).
// On two CPUs the second loop runs beside the peers and the kernel's half of every flow, which
// want the other CPU, and costs a thread wake-up each way between the stack and the relays: with
// one loop there, connections per second rose by 10-20 % (about 2,250 against 1,950 on a loaded
// VM) and the added round trip fell a little.
constexpr unsigned RUNTIME_LOOPS = 2;
constexpr unsigned MIN_CPUS_FOR_TWO_LOOPS = 3;

// How long a loop thread that is busy in bursts polls for more work before it sleeps
// (common/event_loop.h): about one round trip to the server. With it a request and its answer
// through the tunnel took 340 us instead of 410, and connections per second rose from 6,500 to
// 8,200, for about 0.5 ms more CPU per request and answer. Only where the cores outnumber the
// threads that poll: on two cores a polling loop would take the core the peer it waits for needs.
constexpr std::chrono::microseconds POLL_WINDOW{200};
constexpr unsigned MIN_CORES_FOR_POLLING = 4;

Result<std::unique_ptr<Runtime>, ErrorSource> build_runtime() {
  const unsigned cores = platform::usable_cpu_count();
  const auto poll_window = cores >= MIN_CORES_FOR_POLLING ? POLL_WINDOW : std::chrono::microseconds(0);
  return Runtime::build(cores >= MIN_CPUS_FOR_TWO_LOOPS ? RUNTIME_LOOPS : 1u, poll_window);
}

// Runs the configured run on the runtime and returns its outcome.
Result<void, ErrorSource> run_on_runtime(Runtime& runtime, config::NativeConfig config, const StopToken& stop,
                                         bool probe, bool probe_https) {
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<Result<void, ErrorSource>> outcome;
  // The supervisor's coroutines share one strand, as racing coroutines must (rule 1 of
  // common/async.h). Everything the run starts below it gets a loop's own executor.
  auto& main_loop = runtime.first_loop();
  auto run = run_client(main_loop.get_executor(), runtime.last_loop().get_executor(), std::move(config), stop, probe,
                        probe_https);
  asio::co_spawn(asio::make_strand(main_loop), std::move(run),
                 [&](std::exception_ptr failure, Result<void, ErrorSource> result) {
                   if (failure) result = unexpected(ErrorSource("run ended with an exception"));
                   std::lock_guard lock(mutex);
                   outcome = std::move(result);
                   finished.notify_all();
                 });
  {
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return outcome.has_value(); });
  }
  runtime.finish(LEFTOVER_WORK_LIMIT);
  return std::move(*outcome);
}

// The first stop request (a signal, a console event) stops the run as the stop byte does.
bool watch_stop_requests(const StopToken& stop) {
  auto watched = platform::watch_stop_requests([stop] { stop.cancel(); });
  if (!watched) std::fprintf(stderr, "failed watching for stop requests: %s\n", watched.error().c_str());
  return watched.has_value();
}

}  // namespace

int run_entry_point(std::span<const std::string_view> arguments) {
  auto runtime = build_runtime();
  if (!runtime) {
    platform::print_status(runtime.error().chain(), platform::StatusStream::Stderr);
    return 1;
  }
  if (has_switch(arguments, "--version")) {
    platform::print_status(VERSION_BANNER);
    return 0;
  }
  if (has_switch(arguments, "--prepare-code")) {
    if (auto prepared = prepare_connection_code(); !prepared) {
      platform::print_status("INVALID_CONNECTION_CODE: " + prepared.error(), platform::StatusStream::Stderr);
      return 2;
    }
    return 0;
  }
  auto config = read_configuration();
  if (!config) return config_rejected();

  const bool probe = has_switch(arguments, "--probe");
  StopToken stop;
  if (!watch_stop_requests(stop)) return 1;
  if (!probe) {
    try {
      start_stdin_watcher(stop);
    } catch (const std::system_error& failure) {
      std::fprintf(stderr, "failed starting the stdin watcher: %s\n", failure.what());
      return 1;
    }
  }
  auto outcome = run_on_runtime(**runtime, std::move(*config), stop, probe, has_switch(arguments, "--probe-https"));
  if (!outcome) {
    platform::print_status("client operation failed", platform::StatusStream::Stderr);
    platform::print_status("ERROR_RUNTIME");
    return 1;
  }
  platform::print_status("DISCONNECTED");
  return 0;
}

}  // namespace zav::client
