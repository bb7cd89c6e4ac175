// The TCP stack on a plain device (bare IP packets); the program is in tcp_program.h.
#include "netstack_tcp/tcp_program.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zav::fuzz::run_tcp_program(data, size, false);
  return 0;
}
