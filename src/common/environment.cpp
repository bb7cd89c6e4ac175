#include "common/environment.h"

#include <cstdlib>

namespace zav {

std::optional<std::filesystem::path> local_app_data() {
  const char* value = std::getenv("LOCALAPPDATA");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace zav
