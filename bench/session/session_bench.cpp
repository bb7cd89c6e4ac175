// Session throughput over an in-memory transport against the echo server, next to the cost of
// copying the same bytes through buffers of the same sizes with memcpy. Single-threaded runtime,
// so the figures compare code paths rather than scheduling.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <vector>

#include "echo_server.h"
#include "session/session.h"

namespace zav::session {
namespace {

constexpr std::size_t TRANSFER_BYTES = 32 * 1024 * 1024;
constexpr std::size_t TRANSPORT_PIPE_BYTES = 256 * 1024;

// One session on a private io_context, with the echo server on the other end of the pipe.
class BenchSession {
 public:
  explicit BenchSession(test::EchoServerOptions options) {
    auto [client, server] = make_duplex_pipe(io_.get_executor(), TRANSPORT_PIPE_BYTES);
    server_.emplace(std::move(server));
    TransportSettings settings;
    auto created = ClientSession::create(io_.get_executor(), split_byte_stream(std::move(client)), settings, {});
    if (!created) throw std::runtime_error(created.error().full_message());
    session_ = *created;
    asio::co_spawn(io_, test::run_echo_server(*server_, options), asio::detached);
  }

  template <typename F>
  auto run(F body) {
    using T = typename decltype(body())::value_type;
    std::optional<T> result;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { result.emplace(co_await body()); }, asio::detached);
    io_.restart();
    while (!result) io_.run_one();
    return std::move(*result);
  }

  ~BenchSession() {
    run([this]() -> asio::awaitable<bool> { co_return (co_await session_->close()).has_value(); });
    session_.reset();
    io_.run_for(std::chrono::milliseconds(20));
  }

  ClientSession& session() { return *session_; }

 private:
  asio::io_context io_;
  std::optional<DuplexPipeEnd> server_;
  std::shared_ptr<ClientSession> session_;
};

asio::awaitable<std::optional<ApplicationStream>> open_bench_stream(ClientSession& session) {
  auto opened = co_await session.open_stream(protocol::TargetAddress::ipv4({10, 0, 0, 1}, 80));
  if (!opened) co_return std::nullopt;
  co_return std::move(*opened);
}

// Uploads `bytes` on an open stream, ends it and waits for the server's FIN.
asio::awaitable<bool> upload_on(ApplicationStream& stream, std::size_t bytes) {
  static const std::vector<std::uint8_t> block(64 * 1024, 0x5a);
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t piece = std::min(left, block.size());
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(block.data(), piece), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    left -= piece;
  }
  stream.shutdown_write();
  std::array<std::uint8_t, 1> end;
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(end), asio::as_tuple(asio::use_awaitable));
  co_return ec == asio::error::eof;
}

// Uploads `bytes` on a fresh stream and waits for the server's FIN.
asio::awaitable<bool> upload(ClientSession& session, std::size_t bytes) {
  auto opened = co_await open_bench_stream(session);
  if (!opened) co_return false;
  co_return co_await upload_on(*opened, bytes);
}

// The baseline: the same bytes copied in 16 KiB chunks into a 64 KiB buffer and out again, as
// one pass through a pipe costs.
void BM_MemcpyThroughPipeSizedBuffers(benchmark::State& state) {
  std::vector<std::uint8_t> source(64 * 1024, 0x5a), pipe(64 * 1024), sink(16 * 1024);
  for (auto _ : state) {
    for (std::size_t done = 0; done < TRANSFER_BYTES; done += sink.size()) {
      const std::size_t at = done % pipe.size();
      std::memcpy(pipe.data() + at, source.data() + at, sink.size());
      benchmark::ClobberMemory();
      std::memcpy(sink.data(), pipe.data() + at, sink.size());
      benchmark::DoNotOptimize(sink.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TRANSFER_BYTES));
}
BENCHMARK(BM_MemcpyThroughPipeSizedBuffers)->Unit(benchmark::kMillisecond);

// The baseline shaped like the session's upload path: each 16 KiB chunk copied the four times the
// session copies it, through buffers of the same sizes: from the application's 64 KiB block into
// the 64 KiB stream pipe, out into the frame's payload, into the 256 KiB transport pipe, and out
// into the server's frame. With several streams, every stream's pipe is filled before the first
// is drained, as the uploads interleave, so the reference shows what the larger working set costs.
void BM_MemcpyThroughSessionBuffers(benchmark::State& state) {
  const auto streams = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t chunk_len = 16 * 1024;
  constexpr std::size_t pipe_len = 64 * 1024;
  std::vector<std::uint8_t> block(pipe_len, 0x5a), stream_pipes(streams * pipe_len), payload(chunk_len),
      transport_pipe(TRANSPORT_PIPE_BYTES), server_frame(chunk_len);
  for (auto _ : state) {
    std::size_t at_transport = 0;
    for (std::size_t done = 0; done < TRANSFER_BYTES; done += streams * pipe_len) {
      for (std::size_t s = 0; s < streams; ++s) std::memcpy(stream_pipes.data() + s * pipe_len, block.data(), pipe_len);
      benchmark::ClobberMemory();
      for (std::size_t at = 0; at < streams * pipe_len; at += chunk_len) {
        std::memcpy(payload.data(), stream_pipes.data() + at, chunk_len);
        benchmark::ClobberMemory();
        std::memcpy(transport_pipe.data() + at_transport, payload.data(), chunk_len);
        benchmark::ClobberMemory();
        std::memcpy(server_frame.data(), transport_pipe.data() + at_transport, chunk_len);
        benchmark::DoNotOptimize(server_frame.data());
        at_transport = (at_transport + chunk_len) % TRANSPORT_PIPE_BYTES;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TRANSFER_BYTES));
}
BENCHMARK(BM_MemcpyThroughSessionBuffers)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

// The second baseline: the same bytes through one bare in-memory pipe of the stream buffer size
// (64 KiB), written in 64 KiB blocks and read in 16 KiB chunks, as the application and the stream
// worker use it.
void BM_BarePipe(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    auto pipes = make_duplex_pipe(io.get_executor(), 64 * 1024);
    auto& writer = pipes.first;
    auto& reader = pipes.second;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      static const std::vector<std::uint8_t> block(64 * 1024, 0x5a);
      for (std::size_t left = TRANSFER_BYTES; left > 0; left -= block.size()) {
        (void)co_await asio::async_write(writer, asio::buffer(block), asio::as_tuple(asio::use_awaitable));
      }
      writer.shutdown_write();
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> chunk(16 * 1024);
      for (;;) {
        auto [ec, n] = co_await reader.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      done = true;
    }, asio::detached);
    io.restart();
    while (!done) io.run_one();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TRANSFER_BYTES));
}
BENCHMARK(BM_BarePipe)->Unit(benchmark::kMillisecond);

// Streams uploading TRANSFER_BYTES in total, shared equally. The streams are opened before the
// clock starts (BM_StreamOpenClose measures that), so the figure is the data path's alone.
void BM_StreamUpload(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  BenchSession bench({.echo_stream_data = false, .acknowledge = true});
  for (auto _ : state) {
    state.PauseTiming();
    auto streams = bench.run([&]() -> asio::awaitable<std::vector<ApplicationStream>> {
      std::vector<ApplicationStream> opened;
      for (std::size_t i = 0; i < count; ++i) {
        if (auto stream = co_await open_bench_stream(bench.session())) opened.push_back(std::move(*stream));
      }
      co_return opened;
    });
    state.ResumeTiming();
    if (streams.size() != count) {
      state.SkipWithError("open failed");
      break;
    }
    const bool ok = bench.run([&]() -> asio::awaitable<bool> {
      auto executor = co_await asio::this_coro::executor;
      std::vector<std::optional<bool>> results(count);
      for (std::size_t i = 0; i < count; ++i) {
        asio::co_spawn(executor, upload_on(streams[i], TRANSFER_BYTES / count),
                       [&results, i](std::exception_ptr, bool ok) { results[i] = ok; });
      }
      for (;;) {
        bool all = true;
        for (const auto& r : results) all = all && r.has_value();
        if (all) break;
        co_await sleep_for(std::chrono::microseconds(50));
      }
      bool good = true;
      for (const auto& r : results) good = good && *r;
      co_return good;
    });
    if (!ok) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TRANSFER_BYTES));
}
BENCHMARK(BM_StreamUpload)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

// One stream's data echoed back: both directions of the stream path at once.
void BM_StreamEcho(benchmark::State& state) {
  BenchSession bench({});
  constexpr std::size_t bytes = 8 * 1024 * 1024;
  for (auto _ : state) {
    const bool ok = bench.run([&]() -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto opened = co_await bench.session().open_stream(protocol::TargetAddress::ipv4({10, 0, 0, 1}, 80));
      if (!opened) co_return false;
      std::vector<std::uint8_t> out(bytes, 0x33), in(bytes);
      auto send = [&]() -> asio::awaitable<void> {
        (void)co_await asio::async_write(*opened, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        opened->shutdown_write();
      };
      auto receive = [&]() -> asio::awaitable<bool> {
        auto [ec, n] = co_await asio::async_read(*opened, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
        co_return !ec && n == bytes;
      };
      const bool got = co_await (send() && receive());
      co_return got;
    });
    if (!ok) state.SkipWithError("echo failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StreamEcho)->Unit(benchmark::kMillisecond);

// Open, half-close, and wait for the server's FIN: one stream's whole life per item.
void BM_StreamOpenClose(benchmark::State& state) {
  BenchSession bench({});
  for (auto _ : state) {
    const bool ok = bench.run([&]() -> asio::awaitable<bool> { co_return co_await upload(bench.session(), 0); });
    if (!ok) state.SkipWithError("open failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_StreamOpenClose);

// Round trips of 512-byte datagrams through one association.
void BM_DatagramRoundTrip(benchmark::State& state) {
  BenchSession bench({});
  auto association = bench.run([&]() { return bench.session().open_udp_association(protocol::TargetAddress::ipv4({10, 0, 0, 1}, 53)); });
  if (!association) {
    state.SkipWithError("open failed");
    return;
  }
  const std::vector<std::uint8_t> payload(512, 0x42);
  constexpr int batch = 16;  // in flight at once, below the 32-slot inbound queue
  for (auto _ : state) {
    const bool ok = bench.run([&]() -> asio::awaitable<bool> {
      for (int i = 0; i < batch; ++i) {
        if (!co_await association->send(payload)) co_return false;
      }
      for (int i = 0; i < batch; ++i) {
        if (!co_await association->recv()) co_return false;
      }
      co_return true;
    });
    if (!ok) state.SkipWithError("datagram failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  bench.run([&]() -> asio::awaitable<bool> { co_return (co_await association->close()).has_value(); });
}
BENCHMARK(BM_DatagramRoundTrip);

}  // namespace
}  // namespace zav::session

BENCHMARK_MAIN();
