#include "platform/adapter_name.h"

#include <algorithm>

namespace zav::platform {

bool is_valid_adapter_name(std::string_view name) {
  if (name.empty() || name.size() > ADAPTER_NAME_MAX_LENGTH) return false;
  if (name == "." || name == ".." || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace zav::platform
