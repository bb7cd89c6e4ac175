#include "platform/allocator.h"

namespace zav::platform {

void map_large_blocks_apart(std::size_t) {}  // the process heap decommits large free blocks itself

}  // namespace zav::platform
