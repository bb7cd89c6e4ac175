// FragmentReassembler driven by a sequence of steps. Each step starts with an op byte:
//   op % 4 == 0  advance the clock by (next byte) x 10 ms
//   op % 4 == 1  accept a raw envelope: u16 length, then that many bytes
//   op % 4 == 2  accept a well-formed header built from 7 bytes (few keys, so fragments meet),
//                followed by a payload of the given length taken from the input
//   op % 4 == 3  expire
// After every step the limits must hold, and a delivered datagram must equal the concatenation of
// the fragments that were accepted for it.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <tuple>
#include <vector>

#include "common/byte_order.h"
#include "protocol/udp_fragment.h"
#include "fuzz_input.h"

using namespace zav::protocol;

namespace {

using Input = zav::fuzz::FuzzInput;

using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  FragmentReassembler reassembler;
  auto now = FragmentReassembler::TimePoint{} + std::chrono::hours(1);
  // The latest accepted payload per fragment index, per datagram key.
  std::map<Key, std::map<std::uint16_t, std::vector<std::uint8_t>>> accepted;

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
  return 0;
}
