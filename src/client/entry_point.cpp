#include "client/entry_point.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/code_preparation.h"
#include "client/config_line.h"
#include "client/run_client.h"
#include "common/secure_wipe.h"
#include "platform/status_output.h"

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

// The runtime's worker threads: one per core, at most four. The io_context hands every posted
// handler to an idle thread through one shared queue and condition variable; past four threads the
// wake-ups and the contention on that queue cost more than the extra cores give (measured on 15
// cores: a single stream through the tunnel falls from 5.8 to 1.3 Gbit/s at eight threads and to
// 0.7 at fifteen, connections per second from 4.7k to 1.9k and 1.2k).
constexpr unsigned MAX_RUNTIME_THREADS = 4;

// Runs the configured run on a multi-threaded runtime and returns its outcome.
Result<void, ErrorSource> run_on_runtime(config::NativeConfig config, const StopToken& stop, bool probe,
                                         bool probe_https) {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_RUNTIME_THREADS);
  asio::io_context io(static_cast<int>(threads));
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Result<void, ErrorSource>> outcome;
  unsigned running = threads;
  // The supervisor's coroutines share one strand: they race operations with awaitable operators,
  // whose cancellation bookkeeping is not safe when the racing branches resume on different
  // threads. Everything the run starts below it gets the runtime's own executor.
  auto run = run_client(io.get_executor(), std::move(config), stop, probe, probe_https);
  asio::co_spawn(asio::make_strand(io), std::move(run),
                 [&](std::exception_ptr failure, Result<void, ErrorSource> result) {
                   if (failure) result = unexpected(ErrorSource("run ended with an exception"));
                   std::lock_guard lock(mutex);
                   outcome = std::move(result);
                   changed.notify_all();
                 });
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      io.run();
      std::lock_guard lock(mutex);
      --running;
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return outcome.has_value() || running == 0; });
    if (!changed.wait_for(lock, LEFTOVER_WORK_LIMIT, [&] { return running == 0; })) io.stop();
  }
  for (auto& worker : workers) worker.join();
  if (!outcome) return unexpected(ErrorSource("run did not finish"));
  return std::move(*outcome);
}

}  // namespace

int run_entry_point(std::span<const std::string_view> arguments) {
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
  if (!probe) {
    try {
      start_stdin_watcher(stop);
    } catch (const std::system_error& failure) {
      std::fprintf(stderr, "failed starting the stdin watcher: %s\n", failure.what());
      return 1;
    }
  }
  auto outcome = run_on_runtime(std::move(*config), stop, probe, has_switch(arguments, "--probe-https"));
  if (!outcome) {
    platform::print_status("client operation failed", platform::StatusStream::Stderr);
    platform::print_status("ERROR_RUNTIME");
    return 1;
  }
  platform::print_status("DISCONNECTED");
  return 0;
}

}  // namespace zav::client
