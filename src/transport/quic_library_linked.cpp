// The QUIC libraries linked into the program (the Windows build links them statically).
#include "transport/quic_library.h"

namespace zav::transport {

Result<void, ErrorSource> load_quic_library() { return {}; }

const QuicLibrary& quic() {
#define ZAV_QUIC_ADDRESS(name) &::name,
  static const QuicLibrary functions{ZAV_QUIC_FUNCTIONS(ZAV_QUIC_ADDRESS)};
#undef ZAV_QUIC_ADDRESS
  return functions;
}

}  // namespace zav::transport
