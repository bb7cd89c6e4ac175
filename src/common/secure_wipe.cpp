#include "common/secure_wipe.h"

#include <string.h>

namespace zav {

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) {
    explicit_bzero(data, size);
  }
}

void secure_wipe(std::string& text) {
  text.resize(text.capacity());
  secure_wipe(text.data(), text.size());
  text.clear();
}

}  // namespace zav
