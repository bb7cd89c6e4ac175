#pragma once
// The storage of the connections' send and receive rings, handed out when a ring first needs room
// and taken back when it runs empty, so that an open connection with nothing in flight holds no
// buffer. Up to `limit` storages wait here for the next ring (a bulk transfer empties and refills
// its rings on every pass); beyond that they are freed. One stack's, used from its task only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "netstack/ring_buffer.h"

namespace zav::netstack {

class RingPool {
 public:
  RingPool(std::size_t ring_size, std::size_t limit) : ring_size_(ring_size), limit_(limit) {}
  RingPool(const RingPool&) = delete;
  RingPool& operator=(const RingPool&) = delete;

  // Gives an unallocated `ring` its storage (a kept one when there is one).
  void fill(RingBuffer& ring) {
    if (ring.allocated()) return;
    if (free_.empty()) {
      ring.allocate(ring_size_);
      return;
    }
    ring.adopt(std::move(free_.back()), ring_size_);
    free_.pop_back();
  }

  // Takes the storage of `ring` back (its content goes with it).
  void drain(RingBuffer& ring) {
    auto storage = ring.release();
    if (storage && free_.size() < limit_) free_.push_back(std::move(storage));
  }

 private:
  std::size_t ring_size_;
  std::size_t limit_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

}  // namespace zav::netstack
