#include <cstdlib>
#include <string_view>
#include <vector>

#include "client/entry_point.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv, argv + argc);
  // exit() rather than returning lets the process end while the stdin watcher is still blocked.
  std::exit(zav::client::run_entry_point(arguments));
}
