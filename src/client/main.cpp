#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "client/diagnostics_log.h"
#include "client/entry_point.h"
#include "netstack/config.h"
#include "platform/allocator.h"
#include "platform/status_output.h"

namespace {

// How long the last status lines and log lines may take to leave when the process ends; only a
// front-end that stopped reading or a stuck disk makes them wait.
constexpr std::chrono::milliseconds EXIT_FLUSH_LIMIT{400};

// The per-connection buffers of the packet plane, which come and go with the connections: the
// stack's rings (the blocks between them and the relays are smaller and cached per thread).
constexpr std::size_t FLOW_BUFFER_SIZE = zav::netstack::NetstackConfig{}.tcp_window;

}  // namespace

int main(int argc, char** argv) {
  zav::platform::map_large_blocks_apart(FLOW_BUFFER_SIZE);
  std::vector<std::string_view> arguments(argv, argv + argc);
  const int code = zav::client::run_entry_point(arguments);
  zav::client::flush_log(EXIT_FLUSH_LIMIT);
  zav::platform::flush_status_output(EXIT_FLUSH_LIMIT);
  // exit() rather than returning lets the process end while the stdin watcher is still blocked.
  std::exit(code);
}
