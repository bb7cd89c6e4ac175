// Many parallel uploads over one QUIC connection: every logical stream on the single framed session
// stream, and each on a QUIC stream of its own (native streams), alternating in one run. Each
// stream moves the same number of bytes to a sink behind the reference server; the rows give the
// aggregate throughput and each stream's completion time (median, p99). quic_loss.sh runs it
// across two network namespaces with random loss on the path.
//
//   zav_quic_loss_bench sink ADDR:PORT
//   zav_quic_loss_bench run SERVER:PORT SINK:PORT CA_PEM TOKEN_ID TOKEN_BASE64 DEVICE STREAMS BYTES ROUNDS
#include <net/if.h>

#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/diagnostics.h"
#include "test_certificates.h"
#include "transport/quic_transport.h"
#include "transport/selection.h"
#include "upload_support.h"

namespace zav {
namespace {

using Clock = std::chrono::steady_clock;
using namespace bench;

// The name labels output lines; the offered set is both what the client proposes and what
// run_round demands back.
struct Mode {
  const char* name;
  session::Capabilities offered;
};
constexpr Mode FRAMED{"framed", session::CAP_SESSION_GROUP_V1};
// Adds one capability to the framed set, so the two modes differ in nothing else that is offered.
constexpr Mode NATIVE{"native", session::CAP_SESSION_GROUP_V1 | session::CAP_QUIC_NATIVE_STREAMS_V1};

// main overwrites every default here, because the run form takes all of its arguments.
struct Options {
  asio::ip::udp::endpoint server;
  tcp::endpoint sink;
  std::string ca_pem;
  session::Credentials credentials;
  std::string device;
  std::size_t streams = 16;
  std::size_t bytes = 4 << 20;
  int rounds = 3;
};

// One round's figures: the seconds each stream took, and until the last one was done.
struct Round {
  std::vector<double> completions;
  double elapsed = 0;
};

// Running totals of one mode over all rounds. Only complete rounds add completions, seconds and
// bytes; the others just raise failures, so the throughput is never diluted by a partial round.
struct Sample {
  std::vector<double> completions;
  double seconds = 0;
  std::size_t bytes = 0;
  int failures = 0;
};

// Reports through the promise exactly once, with nullopt for a failed upload. The stream is held
// by reference and stays owned by the caller, while the promise lives in the coroutine itself.
asio::awaitable<void> timed_upload(session::ApplicationStream& stream, std::size_t bytes, Clock::time_point start,
                                   std::promise<std::optional<double>> done) {
  const bool uploaded = co_await upload(stream, bytes);
  if (!uploaded) {
    done.set_value(std::nullopt);
    co_return;
  }
  // Measured from the start shared by the whole round, so time a stream spends waiting behind the
  // others counts as well.
  done.set_value(std::chrono::duration<double>(Clock::now() - start).count());
}

// Makes a fresh connection, opens all streams, uploads on them together and closes. It blocks on
// futures that the runtime's io_context fulfils, so it must be called from outside the threads
// that run it.
std::optional<Round> run_round(Runtime& runtime, const Options& options, const Mode& mode) {
  auto tls = transport::build_quic_client_config({test::der_of(options.ca_pem)});
  auto request = transport::fresh_session_group_request(session::TRANSPORT_CLAIM_QUIC);
  if (!tls || !request) {
    std::cerr << "client configuration failed\n";
    return std::nullopt;
  }
  transport::QuicAttempt attempt{options.server, "localhost", *tls, options.credentials, *request, {},
                                 platform::SocketProtector(if_nametoindex(options.device.c_str()))};
  attempt.offered = mode.offered;
  auto connected =
      asio::co_spawn(runtime.io(), transport::connect_quic(runtime.io().get_executor(), std::move(attempt)),
                     asio::use_future)
          .get();
  if (!connected) {
    std::cerr << mode.name << ": " << connected.error().full_message() << "\n";
    return std::nullopt;
  }
  auto session = std::move(*connected);
  // Demands an exact match: a server that declined native streams would otherwise have its framed
  // traffic reported under the native label.
  if (session->selected_capabilities() != mode.offered) {
    std::cerr << mode.name << ": the server selected capabilities " << session->selected_capabilities() << "\n";
    return std::nullopt;
  }
  std::vector<session::ApplicationStream> streams;
  // Streams are opened one at a time before the clock starts, which keeps connection and open
  // costs out of the figures.
  for (std::size_t i = 0; i < options.streams; ++i) {
    auto opened = asio::co_spawn(runtime.io(), open_to(session, options.sink), asio::use_future).get();
    if (!opened) {
      std::cerr << mode.name << ": stream open failed\n";
      return std::nullopt;
    }
    // The vector must be complete before the uploads start: they keep references to its elements,
    // and a later push_back could move them.
    streams.push_back(std::move(*opened));
  }
  std::vector<std::future<std::optional<double>>> finished;
  const auto start = Clock::now();
  for (auto& stream : streams) {
    std::promise<std::optional<double>> done;
    // The future has to be taken before the promise is moved into the coroutine.
    finished.push_back(done.get_future());
    asio::co_spawn(runtime.io(), timed_upload(stream, options.bytes, start, std::move(done)), asio::detached);
  }
  Round round;
  for (auto& each : finished) {
    // Waiting in list order does not distort the times, since each coroutine reads the clock
    // itself.
    const auto seconds = each.get();
    if (!seconds) {
      std::cerr << mode.name << ": an upload failed\n";
      return std::nullopt;
    }
    round.completions.push_back(*seconds);
  }
  // All completions share one start, so the largest is the round's length: 1.2, 3.0 and 2.1 s give
  // 3.0 s.
  round.elapsed = *std::max_element(round.completions.begin(), round.completions.end());
  streams.clear();
  (void)asio::co_spawn(runtime.io(), session->close(), asio::use_future).get();
  return round;
}

// Nearest-rank quantile on a sorted copy. With 16 values, 0.5 gives 0.5 * 15 + 0.5 = 8, the ninth
// value, and 0.99 gives 15.35, cut to 15, the largest. The values must not be empty, as size() - 1
// would wrap around.
double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

struct Figures {
  double mbit_per_s;
  double median_ms;
  double p99_ms;
};

// Throughput is total bits over total seconds, so longer rounds weigh more than in a mean of
// per-round rates. 16 streams of 4 MiB in 10 s are 67108864 * 8 / 10 / 1e6, about 53.7 Mbit/s.
Figures figures_of(const Sample& sample) {
  return {static_cast<double>(sample.bytes) * 8 / sample.seconds / 1e6, quantile(sample.completions, 0.5) * 1000,
          quantile(sample.completions, 0.99) * 1000};
}

// Stream workers that stop with an error say why on stderr.
class StopsToStderr : public DiagnosticRecorder {
 public:
  void record(DiagnosticEvent event) override {
    // The filter depends on the message text, so rewording that message where it is recorded would
    // silence this output.
    if (event.level != DiagnosticLevel::Debug || event.message.find("worker stopped") == std::string::npos) return;
    std::string line = event.message;
    for (const auto& [key, value] : event.fields) line += " " + key + "=" + value;
    std::fprintf(stderr, "%s\n", line.c_str());
  }
};

int run(const Options& options) {
  // Installed before the runtime and its sessions exist, so that their first events are covered
  // too.
  set_diagnostic_recorder(std::make_shared<StopsToStderr>());
  // hardware_concurrency may return 0 when unknown; the bounds turn 0 into 1 thread and 16 into 4.
  Runtime runtime(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  Sample framed;
  Sample native;
  for (int r = 1; r <= options.rounds; ++r) {
    // Both modes run within each round, so slow drift of the path or the machine affects them
    // alike.
    for (const Mode* mode : {&FRAMED, &NATIVE}) {
      auto& sample = mode == &FRAMED ? framed : native;
      auto round = run_round(runtime, options, *mode);
      if (!round) {
        ++sample.failures;
        continue;
      }
      sample.completions.insert(sample.completions.end(), round->completions.begin(), round->completions.end());
      sample.seconds += round->elapsed;
      sample.bytes += options.streams * options.bytes;
      const double median = quantile(round->completions, 0.5) * 1000;
      std::printf("round %d %-6s aggregate %8.1f Mbit/s  median %8.0f ms  slowest %8.0f ms\n", r, mode->name,
                  static_cast<double>(options.streams * options.bytes) * 8 / round->elapsed / 1e6, median,
                  round->elapsed * 1000);
      std::fflush(stdout);
    }
  }
  // quantile and the ratios below need at least one complete round from each mode.
  if (framed.completions.empty() || native.completions.empty()) {
    std::fprintf(stderr, "no complete rounds (framed failures %d, native failures %d)\n", framed.failures,
                 native.failures);
    return 1;
  }
  const auto f = figures_of(framed);
  const auto n = figures_of(native);
  std::printf("%-14s %7s %10s %17s %10s %10s %8s\n", "mode", "streams", "MiB each", "aggregate Mbit/s", "median ms",
              "p99 ms", "samples");
  // Samples are passed as pointers to avoid copying their vectors. The last column counts streams
  // times complete rounds, such as 16 * 3 = 48.
  for (const auto& [name, sample, fig] : {std::tuple{"framed", &framed, f}, std::tuple{"native", &native, n}}) {
    std::printf("%-14s %7zu %10.1f %17.1f %10.0f %10.0f %8zu\n", name, options.streams,
                static_cast<double>(options.bytes) / (1 << 20), fig.mbit_per_s, fig.median_ms, fig.p99_ms,
                sample->completions.size());
  }
  // Above 1 favours native for throughput, but below 1 favours it for the two times.
  std::printf("%-14s %7s %10s %17.2f %10.2f %10.2f\n", "native/framed", "", "", n.mbit_per_s / f.mbit_per_s,
              n.median_ms / f.median_ms, n.p99_ms / f.p99_ms);
  // The table is printed even after some failed rounds, but the exit status still tells a script
  // about them.
  return framed.failures + native.failures == 0 ? 0 : 1;
}

int sink(const tcp::endpoint& at) {
  Runtime runtime(2);
  tcp::acceptor acceptor(runtime.io(), at);
  asio::co_spawn(runtime.io(), accept_sinks(acceptor), asio::detached);
  std::printf("sink on %s:%u\n", at.address().to_string().c_str(), at.port());
  std::fflush(stdout);
  // Never returns, which keeps the acceptor and runtime alive for the coroutine that refers to
  // them.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::optional<std::pair<asio::ip::address, std::uint16_t>> address_and_port(const std::string& text) {
  // Splitting at the last colon lets an unbracketed IPv6 address through: ::1:9000 becomes ::1 and
  // 9000.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(text.substr(0, colon), ec);
  if (ec) return std::nullopt;
  return std::pair{address, static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)))};
}

int usage() {
  std::fprintf(stderr,
               "usage: zav_quic_loss_bench sink ADDR:PORT\n"
               "       zav_quic_loss_bench run SERVER:PORT SINK:PORT CA_PEM TOKEN_ID TOKEN_BASE64 DEVICE STREAMS "
               "BYTES ROUNDS\n");
  return 2;
}

}  // namespace
}  // namespace zav

int main(int argc, char** argv) {
  using namespace zav;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "sink") {
    const auto at = address_and_port(args[1]);
    if (!at) return usage();
    return sink(tcp::endpoint(at->first, at->second));
  }
  if (args.size() != 10 || args[0] != "run") return usage();
  Options options;
  const auto server = address_and_port(args[1]);
  const auto sink_at = address_and_port(args[2]);
  if (!server || !sink_at) return usage();
  options.server = asio::ip::udp::endpoint(server->first, server->second);
  options.sink = tcp::endpoint(sink_at->first, sink_at->second);
  std::ifstream ca(args[3]);
  std::stringstream pem;
  pem << ca.rdbuf();
  options.ca_pem = pem.str();
  options.credentials.token_id = args[4];
  const auto token = base64_decode(args[5], Base64Alphabet::Standard, Base64Padding::Required);
  // The copy below does not resize its destination, so the decoded length must match it exactly.
  if (!token || token->size() != options.credentials.token.bytes.size()) return usage();
  std::copy(token->begin(), token->end(), options.credentials.token.bytes.begin());
  options.device = args[6];
  options.streams = std::stoul(args[7]);
  options.bytes = std::stoul(args[8]);
  options.rounds = std::stoi(args[9]);
  // Zero streams would leave a round without a maximum to take, and zero rounds would leave no
  // samples.
  if (options.streams == 0 || options.bytes == 0 || options.rounds <= 0) return usage();
  return run(options);
}
