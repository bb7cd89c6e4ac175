#pragma once
// What the QUIC DATAGRAM reader does with each received DATAGRAM and each maintenance tick, without
// waiting and without a clock of its own: reassembly, the consecutive-malformed count and delivery
// to the plane's routes, with every counter.
#include <chrono>
#include <cstdint>
#include <span>

#include "protocol/udp_fragment.h"
#include "session/quic_native_plane.h"

namespace zav::session {

class DatagramIntake {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Verdict : std::uint8_t {
    Continue,
    ThresholdReached,  // malformed_datagram_threshold malformed DATAGRAMs in a row
    Inconsistent,      // a reassembled length beyond the byte budgets' range
  };

  explicit DatagramIntake(QuicNativePlane& plane) : plane_(plane) {}

  // Expires incomplete reassemblies and counts them.
  void expire(TimePoint now);
  // Counts the DATAGRAM, expires, then reassembles and delivers it.
  Verdict receive(TimePoint now, std::span<const std::uint8_t> envelope);
  std::uint32_t consecutive_malformed() const { return consecutive_malformed_; }
  const protocol::FragmentReassembler& reassembler() const { return reassembler_; }

 private:
  QuicNativePlane& plane_;
  protocol::FragmentReassembler reassembler_;
  std::uint32_t consecutive_malformed_ = 0;
};

}  // namespace zav::session
