// The protocol codecs next to plain copies of the same bytes. Compare within one run:
//   FrameHeaderDecodeValidate            alone (no copy to compare with)
//   FrameWriteRead/16384   vs  TwoMemcpy/16384
//   EncodeFragments64, Reassemble64  vs  Memcpy/65507
#include <benchmark/benchmark.h>

#include <cstring>

#include "common/byte_order.h"
#include "protocol/frame.h"
#include "protocol/udp_fragment.h"

namespace zav::protocol {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131);
  return out;
}

void FrameHeaderDecodeValidate(benchmark::State& state) {
  const Frame frame = Frame::make(FrameType::StreamData, 0, 5, 123456, PayloadBuffer(pattern(16384))).value();
  const FrameHeaderBytes header = encode_frame_header(frame);
  for (auto _ : state) {
    benchmark::DoNotOptimize(header.data());
    auto decoded = decode_frame_header(header);
    auto valid = validate_frame(decoded->type, decoded->object_id, decoded->offset, decoded->payload_length);
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(FrameHeaderDecodeValidate);

// write_frame into a reused buffer, then read_frame from it (one payload allocation per read).
void FrameWriteRead(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Frame frame = Frame::make(FrameType::StreamData, 0, 5, 0, PayloadBuffer(pattern(size))).value();
  std::vector<std::uint8_t> wire;
  wire.reserve(FRAME_HEADER_LEN + size);
  for (auto _ : state) {
    wire.clear();
    BufferWriter writer(wire);
    (void)write_frame(writer, frame);
    BufferReader reader(wire);
    auto read = read_frame(reader);
    benchmark::DoNotOptimize(read->payload().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(FrameWriteRead)->Arg(16384);

void TwoMemcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto source = pattern(size);
  std::vector<std::uint8_t> middle(size), target(size);
  for (auto _ : state) {
    std::memcpy(middle.data(), source.data(), size);
    benchmark::ClobberMemory();
    std::memcpy(target.data(), middle.data(), size);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(TwoMemcpy)->Arg(16384);

void Memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto source = pattern(size);
  std::vector<std::uint8_t> target(size);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), size);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(Memcpy)->Arg(MAX_DATAGRAM_LEN);

// The largest datagram cut into 64 envelopes of 1064 bytes.
void EncodeFragments64(benchmark::State& state) {
  const auto datagram = pattern(MAX_DATAGRAM_LEN);
  for (auto _ : state) {
    auto envelopes = encode_fragments(1, 1, 1, datagram, 1064);
    benchmark::DoNotOptimize(envelopes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MAX_DATAGRAM_LEN));
}
BENCHMARK(EncodeFragments64);

// accept of the 64 envelopes of one datagram; each iteration uses a new datagram identity, so the
// reassembler runs in its steady state (recent completions full, oldest evicted).
void Reassemble64(benchmark::State& state) {
  auto envelopes = encode_fragments(1, 1, 1, pattern(MAX_DATAGRAM_LEN), 1064).value();
  FragmentReassembler reassembler;
  auto now = FragmentReassembler::TimePoint{};
  std::uint64_t identity = 1;
  for (auto _ : state) {
    ++identity;  // 64 stores: negligible next to the reassembly
    for (auto& envelope : envelopes) store_be64(&envelope[24], identity);
    for (const auto& envelope : envelopes) {
      auto outcome = reassembler.accept(now, envelope);
      benchmark::DoNotOptimize(outcome);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MAX_DATAGRAM_LEN));
}
BENCHMARK(Reassemble64);

}  // namespace
}  // namespace zav::protocol

BENCHMARK_MAIN();
