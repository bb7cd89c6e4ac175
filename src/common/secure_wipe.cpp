#include "common/secure_wipe.h"

#ifndef _WIN32
#include <string.h>
#endif

namespace zav {

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) {
#ifdef _WIN32
    // What the system's SecureZeroMemory does: stores through a volatile pointer are never elided.
    volatile auto* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
#else
    explicit_bzero(data, size);
#endif
  }
}

void secure_wipe(std::string& text) {
  text.resize(text.capacity());
  secure_wipe(text.data(), text.size());
  text.clear();
}

}  // namespace zav
