#include "platform/allocator.h"

#include <malloc.h>

#include <climits>

namespace zav::platform {

void map_large_blocks_apart(std::size_t size) {
  // A fixed threshold also ends glibc's raising of it.
  if (size <= INT_MAX) ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(size));
}

}  // namespace zav::platform
