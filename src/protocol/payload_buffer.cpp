#include "protocol/payload_buffer.h"

#include <array>

namespace zav::protocol {

namespace {

// Blocks of POOLED_LEN bytes kept for reuse by this thread; a block freed on another thread joins
// that thread's cache. Bounded, so an idle thread holds at most CACHE_BLOCKS blocks. The cache
// itself is trivially destructible and outlives everything else of its thread; CacheDrain frees
// the blocks at thread exit and closes the cache for buffers destroyed after that.
struct BlockCache {
  static constexpr std::size_t CACHE_BLOCKS = 64;
  std::array<std::uint8_t*, CACHE_BLOCKS> blocks{};
  std::size_t count = 0;
  bool closed = false;
};

thread_local constinit BlockCache block_cache;

struct CacheDrain {
  bool armed = false;
  ~CacheDrain() {
    for (std::size_t i = 0; i < block_cache.count; ++i) delete[] block_cache.blocks[i];
    block_cache.count = 0;
    block_cache.closed = true;
  }
};

thread_local CacheDrain cache_drain;

}  // namespace

std::uint8_t* PayloadBuffer::acquire(std::size_t capacity) {
  if (capacity == POOLED_LEN && block_cache.count > 0) return block_cache.blocks[--block_cache.count];
  return new (std::nothrow) std::uint8_t[capacity];
}

void PayloadBuffer::release(std::uint8_t* bytes, std::size_t capacity) noexcept {
  if (bytes == nullptr) return;
  if (capacity == POOLED_LEN && !block_cache.closed && block_cache.count < BlockCache::CACHE_BLOCKS) {
    cache_drain.armed = true;  // the first use registers the drain of this thread's cache
    block_cache.blocks[block_cache.count++] = bytes;
    return;
  }
  delete[] bytes;
}

}  // namespace zav::protocol
