// The TCP stack on a device with offloads: every packet in and out carries a virtio header (random
// ones in raw packets, partial checksums and super-segments with arbitrary flags in built ones).
// The program is the plain device's (netstack_tcp/tcp_program.h).
#include "netstack_tcp/tcp_program.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zav::fuzz::run_tcp_program(data, size, true);
  return 0;
}
