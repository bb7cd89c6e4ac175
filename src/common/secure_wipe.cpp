#include "common/secure_wipe.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <string.h>
#endif

namespace zav {

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) {
#ifdef _WIN32
    SecureZeroMemory(data, size);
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
