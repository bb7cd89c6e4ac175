#include "testserver/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace zav::testserver {

void log_line(std::string_view line) {
  static std::mutex mutex;
  std::string text = "zav-testserver: ";
  text += line;
  text += '\n';
  const std::lock_guard lock(mutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zav::testserver
