// FragmentReassembler driven by a sequence of steps. Each step starts with an op byte:
//   op % 4 == 0  advance the clock by (next byte) x 10 ms
//   op % 4 == 1  accept a raw envelope: u16 length, then that many bytes
//   op % 4 == 2  accept a well-formed header built from 7 bytes (few keys, so fragments meet),
//                followed by a payload of the given length taken from the input
//   op % 4 == 3  expire
// After every step the limits must hold, and a delivered datagram must equal the concatenation of
// the fragments that were accepted for it.
//
// The same steps then run as DATAGRAMs through the QUIC DATAGRAM reader's intake, with routes for
// four associations (two of them with full queues): its counters must account for every DATAGRAM,
// the malformed run must stay below the threshold until the threshold is reported, and the byte
// budgets must never be overdrawn and must all come back once the routes are gone.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <tuple>
#include <vector>

#include "common/byte_order.h"
#include "protocol/udp_fragment.h"
#include "session/datagram_intake.h"
#include "fuzz_input.h"

using namespace zav::protocol;

namespace {

using Input = zav::fuzz::FuzzInput;

using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

// One decoded step: the time it happens at, and an envelope to accept or nothing (expire).
struct Step {
  FragmentReassembler::TimePoint now;
  std::optional<std::vector<std::uint8_t>> envelope;
};

// The intake never reaches the connection.
class NoConnection : public zav::session::QuicNativeConnection {
 public:
  zav::session::QuicRole side() const override { return zav::session::QuicRole::Client; }
  bool supports_datagrams() const override { return true; }
  boost::asio::awaitable<std::optional<std::size_t>> max_datagram_payload() override { co_return std::nullopt; }
  boost::asio::awaitable<zav::Result<bool, zav::ErrorSource>> send_datagram(
      std::vector<std::uint8_t>, std::chrono::steady_clock::time_point) override {
    co_return false;
  }
  boost::asio::awaitable<zav::Result<std::optional<std::vector<std::uint8_t>>, zav::ErrorSource>> receive_datagram(
      std::chrono::steady_clock::time_point, zav::StopToken) override {
    co_return std::nullopt;
  }
  void close(std::uint64_t, std::string) override {}
  boost::asio::awaitable<zav::Result<std::optional<std::int64_t>, zav::ErrorSource>> open_stream(
      std::chrono::steady_clock::time_point, zav::StopToken) override {
    co_return zav::unexpected(zav::ErrorSource("none"));
  }
  boost::asio::awaitable<zav::session::IoResult> read_some(std::int64_t, std::span<std::uint8_t>) override {
    co_return zav::session::IoResult{};
  }
  boost::asio::awaitable<zav::session::IoResult> write(std::int64_t, std::vector<std::uint8_t>,
                                          std::chrono::steady_clock::time_point, zav::StopToken) override {
    co_return zav::session::IoResult{};
  }
  void finish_stream(std::int64_t) override {}
  void reset_stream(std::int64_t, std::uint64_t) override {}
};

void run_intake(const std::vector<Step>& steps, std::uint32_t threshold) {
  using namespace zav::session;
  QuicNativeConfig config;
  config.udp_route_queue_capacity = 4;
  config.malformed_datagram_threshold = threshold;
  auto plane = QuicNativePlane::create(std::make_shared<NoConnection>(), config,
                                       CAP_SESSION_GROUP_V1 | CAP_QUIC_DATAGRAM_V1, QuicRole::Client);
  if (!plane) std::abort();
  std::vector<RouteReceiver> routes;
  for (std::uint64_t association = 1; association <= 4; ++association) {
    auto route = (*plane)->register_route({association, 1});
    if (!route) std::abort();
    routes.push_back(std::move(*route));
  }
  auto& counters = (*plane)->counters();
  DatagramIntake intake(**plane);
  std::uint64_t received = 0;
  bool threshold_reached = false;
  for (const auto& step : steps) {
    if (!step.envelope) {
      intake.expire(step.now);
      continue;
    }
    const auto verdict = intake.receive(step.now, *step.envelope);
    ++received;
    if (verdict == DatagramIntake::Verdict::Inconsistent) std::abort();
    if (verdict == DatagramIntake::Verdict::ThresholdReached) {
      threshold_reached = true;
      break;  // the reader stops here
    }
    if (intake.consecutive_malformed() >= threshold) std::abort();
    // Associations 1 and 2 are read at once, 3 and 4 never: their queues fill and drop.
    for (std::size_t i = 0; i < 2; ++i) {
      while (auto item = routes[i].queue.try_pop()) {
        if (item->association_id != i + 1 || item->lease.permits() != item->payload.size()) std::abort();
      }
    }
    if ((*plane)->datagram_budget().available() > QUIC_NATIVE_DATAGRAM_BYTE_BUDGET) std::abort();
  }
  if (counters.datagrams_received.load() != received) std::abort();
  if (counters.malformed_datagrams.load() + counters.rejected_fragments.load() > received) std::abort();
  if ((counters.malformed_threshold_closes.load() == 1) != threshold_reached) std::abort();
  if (counters.datagrams_delivered.load() > received) std::abort();
  for (auto& route : routes) (*plane)->remove_route(route.key);
  routes.clear();
  if ((*plane)->datagram_budget().available() != QUIC_NATIVE_DATAGRAM_BYTE_BUDGET) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  FragmentReassembler reassembler;
  auto now = FragmentReassembler::TimePoint{} + std::chrono::hours(1);
  // The latest accepted payload per fragment index, per datagram key.
  std::map<Key, std::map<std::uint16_t, std::vector<std::uint8_t>>> accepted;
  std::vector<Step> steps;

  while (!input.empty()) {
    const std::uint8_t op = input.u8();
    std::vector<std::uint8_t> envelope;
    switch (op % 4) {
      case 0: now += std::chrono::milliseconds(10 * input.u8()); continue;
      case 3: reassembler.expire(now); break;
      case 1: {
        const std::size_t length = (std::size_t{input.u8()} << 8) | input.u8();
        const auto bytes = input.bytes(length);
        envelope.assign(bytes.begin(), bytes.end());
        break;
      }
      case 2: {
        envelope.assign(FRAGMENT_HEADER_LEN, 0);
        std::copy(FRAGMENT_MAGIC.begin(), FRAGMENT_MAGIC.end(), envelope.begin());
        envelope[4] = FRAGMENT_VERSION;
        zav::store_be64(&envelope[8], input.u8() % 4 + 1);
        zav::store_be64(&envelope[16], 1);
        zav::store_be64(&envelope[24], input.u8() % 8 + 1);
        const std::uint16_t count = input.u8() % 4 + 1;
        zav::store_be16(&envelope[32], input.u8() % count);
        zav::store_be16(&envelope[34], count);
        const bool large = (op & 0x80) != 0;
        const std::uint32_t length = large ? (std::uint32_t{input.u8()} << 8 | input.u8()) : input.u8() % 64;
        zav::store_be32(&envelope[36], length);
        const auto payload = input.bytes(input.u8() % 64);
        envelope.insert(envelope.end(), payload.begin(), payload.end());
        break;
      }
    }
    steps.push_back(Step{now, op % 4 == 3 ? std::nullopt : std::optional(envelope)});
    if (op % 4 != 3) {
      auto outcome = reassembler.accept(now, envelope);
      if (outcome) {
        const Key key{zav::load_be64(&envelope[8]), zav::load_be64(&envelope[16]), zav::load_be64(&envelope[24])};
        auto& slots = accepted[key];
        slots[zav::load_be16(&envelope[32])].assign(envelope.begin() + FRAGMENT_HEADER_LEN, envelope.end());
        if (*outcome) {
          const ReassembledDatagram& datagram = **outcome;
          if (Key{datagram.association_id, datagram.epoch, datagram.identity} != key) std::abort();
          if (datagram.bytes.size() != zav::load_be32(&envelope[36])) std::abort();
          std::vector<std::uint8_t> expected;
          for (std::uint16_t index = 0; index < zav::load_be16(&envelope[34]); ++index) {
            const auto& piece = slots[index];
            expected.insert(expected.end(), piece.begin(), piece.end());
          }
          if (expected != datagram.bytes) std::abort();
          accepted.erase(key);
        }
        if (reassembler.association_bytes_in_progress(std::get<0>(key), std::get<1>(key)) >
            MAX_ASSOCIATION_BYTES_IN_PROGRESS) {
          std::abort();
        }
      }
    }
    const auto usage = reassembler.usage();
    if (usage.bytes_in_progress > MAX_BYTES_IN_PROGRESS || usage.datagrams_in_progress > MAX_DATAGRAMS_IN_PROGRESS ||
        usage.associations_in_progress > MAX_ASSOCIATIONS_IN_PROGRESS ||
        usage.associations_in_progress > usage.datagrams_in_progress ||
        usage.recent_completions > MAX_RECENT_COMPLETIONS) {
      std::abort();
    }
  }
  // A low threshold, so that malformed runs reach it, and the default one.
  run_intake(steps, 3);
  run_intake(steps, 32);
  return 0;
}
