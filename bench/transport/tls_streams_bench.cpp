// Uploads through the real TLS transport on loopback: connect_tls against the reference server
// running in this process, 1, 8 and 64 logical streams, each writing into a sink socket that the
// server relays it to; the same over the QUIC transport (connect_quic to the server's QUIC
// listener) beside it, for the ratio of the two. The client runs on one loop with a thread per core
// (zav-core itself runs two loops of a thread each), so the rows show how far the client's data
// path spreads over the cores; the server and the sink run
// on a runtime of their own. Needs root (the client pins its socket to the loopback interface).
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "upload_support.h"
#include "session/session.h"
#include "test_certificates.h"
#include "testserver/server.h"
#include "transport/selection.h"
#include "transport/tls_client.h"
#include "transport/quic_transport.h"
#include "transport/tls_transport.h"

namespace zav {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t TRANSFER_BYTES = 64 * 1024 * 1024;
using namespace bench;

asio::awaitable<void> upload_and_count(session::ApplicationStream& stream, std::size_t bytes, std::latch& done,
                                       std::atomic<int>& failures) {
  const bool uploaded = co_await upload(stream, bytes);
  if (!uploaded) failures.fetch_add(1);
  done.count_down();
}

// The reference server and the sink on one runtime, a session to it on another (over TLS, or
// with `quic` over QUIC).
class Loopback {
 public:
  explicit Loopback(bool quic) {
    work_ = fs::temp_directory_path() / ("zav-tls-bench-" + std::to_string(getpid()));
    fs::create_directories(work_);
    const auto ca = test::make_self_signed_ca("transport bench CA");
    const auto server_certificate = test::make_server_certificate(ca, "localhost");
    std::ofstream(work_ / "server.pem") << server_certificate.certificate_pem;
    std::ofstream(work_ / "server.key") << server_certificate.private_key_pem;
    token_.token_id = "bench";
    std::fill(token_.token.bytes.begin(), token_.token.bytes.end(), 0x42);
    std::ofstream(work_ / "credentials") << "bench "
                                         << base64_encode(token_.token.bytes, Base64Alphabet::Standard,
                                                          Base64Padding::Required)
                                         << "\n";
    testserver::ServerOptions options;
    options.certificate_file = (work_ / "server.pem").string();
    options.key_file = (work_ / "server.key").string();
    options.credentials_file = (work_ / "credentials").string();
    options.ping_interval = 0ms;
    options.allow_v4 = {asio::ip::make_network_v4("127.0.0.0/8")};
    if (quic) options.quic_listen = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    auto config = testserver::load_server_config(std::move(options));
    if (!config) throw std::runtime_error(config.error());
    auto server = testserver::Server::create(server_runtime_.io(), *config);
    if (!server) throw std::runtime_error(server.error());
    server_ = std::move(*server);
    server_->start();
    sink_.emplace(server_runtime_.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(server_runtime_.io(), accept_sinks(*sink_), asio::detached);

    auto connected = quic ? connect_over_quic(ca) : connect_over_tls(ca);
    if (!connected) throw std::runtime_error(connected.error().full_message());
    session_ = std::move(*connected);
  }
  Result<std::shared_ptr<session::ClientSession>, session::ClientError> connect_over_tls(
      const test::TestCertificate& ca) {
    auto tls = transport::build_tls_client_config({test::der_of(ca.certificate_pem)});
    auto request = transport::fresh_session_group_request(session::TRANSPORT_CLAIM_TLS);
    if (!tls || !request) throw std::runtime_error("client configuration failed");
    transport::TlsAttempt attempt{server_->local_endpoint(), "localhost", *tls, token_, *request, {},
                                  platform::SocketProtector(if_nametoindex("lo"))};
    return asio::co_spawn(client_runtime_.io(),
                          transport::connect_tls(client_runtime_.io().get_executor(), std::move(attempt)),
                          asio::use_future)
        .get();
  }
  Result<std::shared_ptr<session::ClientSession>, session::ClientError> connect_over_quic(
      const test::TestCertificate& ca) {
    auto tls = transport::build_quic_client_config({test::der_of(ca.certificate_pem)});
    auto request = transport::fresh_session_group_request(session::TRANSPORT_CLAIM_QUIC);
    if (!tls || !request) throw std::runtime_error("client configuration failed");
    transport::QuicAttempt attempt{*server_->quic_endpoint(), "localhost", *tls, token_, *request, {},
                                   platform::SocketProtector(if_nametoindex("lo"))};
    return asio::co_spawn(client_runtime_.io(),
                          transport::connect_quic(client_runtime_.io().get_executor(), std::move(attempt)),
                          asio::use_future)
        .get();
  }

  ~Loopback() {
    asio::co_spawn(client_runtime_.io(), session_->close(), asio::use_future).wait();
    session_.reset();
    server_->stop();
    client_runtime_.stop();
    server_runtime_.stop();
    fs::remove_all(work_);
  }

  // Opens `count` streams to the sink before the clock starts.
  std::vector<session::ApplicationStream> open_streams(std::size_t count) {
    std::vector<session::ApplicationStream> streams;
    for (std::size_t i = 0; i < count; ++i) {
      auto opened = asio::co_spawn(client_runtime_.io(), open_to(session_, sink_->local_endpoint()),
                                   asio::use_future)
                        .get();
      if (!opened) throw std::runtime_error("stream open failed");
      streams.push_back(std::move(*opened));
    }
    return streams;
  }

  // Uploads `bytes` in all over the streams at once; false when one failed.
  bool upload_on(std::vector<session::ApplicationStream>& streams, std::size_t bytes) {
    std::latch done(static_cast<std::ptrdiff_t>(streams.size()));
    std::atomic<int> failures{0};
    for (auto& stream : streams) {
      asio::co_spawn(client_runtime_.io(), upload_and_count(stream, bytes / streams.size(), done, failures),
                     asio::detached);
    }
    done.wait();
    return failures.load() == 0;
  }

 private:
  fs::path work_;
  session::Credentials token_;
  Runtime server_runtime_{2};
  Runtime client_runtime_{std::max(1u, std::thread::hardware_concurrency())};
  std::unique_ptr<testserver::Server> server_;
  std::optional<tcp::acceptor> sink_;
  std::shared_ptr<session::ClientSession> session_;
};

Loopback& tls_loopback() {
  static Loopback instance(false);
  return instance;
}

Loopback& quic_loopback() {
  static Loopback instance(true);
  return instance;
}

void upload_rows(benchmark::State& state, Loopback& loopback) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto streams = loopback.open_streams(count);
    state.ResumeTiming();
    if (!loopback.upload_on(streams, TRANSFER_BYTES)) state.SkipWithError("upload failed");
    state.PauseTiming();
    streams.clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TRANSFER_BYTES));
  state.counters["streams"] = static_cast<double>(count);
}

void BM_TlsUpload(benchmark::State& state) { upload_rows(state, tls_loopback()); }
void BM_QuicUpload(benchmark::State& state) { upload_rows(state, quic_loopback()); }
BENCHMARK(BM_TlsUpload)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_QuicUpload)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace zav

BENCHMARK_MAIN();
