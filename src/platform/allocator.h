#pragma once
// How the process's heap treats the packet plane's large blocks.
#include <cstddef>

namespace zav::platform {

// Blocks of `size` bytes and more get mappings of their own, which go back to the system as they
// are freed. glibc otherwise raises that threshold once the first such block is freed and serves
// the rest from its arenas, where a burst of connections leaves their 64 KiB buffers scattered
// between small blocks that live on: after 30 s of 200 clients of short connections the heap in
// use fell back, the resident size stayed 39 MiB above its idle level. Windows: the heap
// decommits large free blocks itself, nothing is set. Call it before other threads start.
void map_large_blocks_apart(std::size_t size);

}  // namespace zav::platform
