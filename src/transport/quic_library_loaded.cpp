// The QUIC libraries loaded from the system's library folder when QUIC is first tried (Linux). The
// paths are the libraries' runtime names in the folder the build found them in. They stay loaded
// for the rest of the process: connections and credentials may outlive any one attempt.
#include <array>
#include <optional>
#include <type_traits>

#include "platform/system_library.h"
#include "transport/quic_library.h"

namespace zav::transport {
namespace {

struct LoadedQuicLibrary {
  // GnuTLS and ngtcp2 first, so that the crypto helper's own needs are met by what is loaded.
  std::array<platform::SystemLibrary, 3> libraries;
  QuicLibrary functions{};
};

Result<LoadedQuicLibrary*, ErrorSource> load() {
  const auto failed = [](const ErrorSource& cause) { return ErrorSource("QUIC library unavailable", cause); };
  auto gnutls = platform::SystemLibrary::open(ZAV_GNUTLS_LIBRARY);
  if (!gnutls) return unexpected(failed(gnutls.error()));
  auto ngtcp2 = platform::SystemLibrary::open(ZAV_NGTCP2_LIBRARY);
  if (!ngtcp2) return unexpected(failed(ngtcp2.error()));
  auto crypto = platform::SystemLibrary::open(ZAV_NGTCP2_CRYPTO_GNUTLS_LIBRARY);
  if (!crypto) return unexpected(failed(crypto.error()));
  // Never freed: the libraries stay for as long as the process runs.
  auto* loaded = new LoadedQuicLibrary{{std::move(*gnutls), std::move(*ngtcp2), std::move(*crypto)}};
  std::optional<ErrorSource> missing;
  // The crypto helper's handle finds its own functions and those of the two it needs.
  const auto& lookup = loaded->libraries.back();
#define ZAV_QUIC_FIND(name)                                                          \
  if (auto found = lookup.find<std::remove_pointer_t<decltype(&::name)>>(#name)) {  \
    loaded->functions.name = *found;                                                 \
  } else if (!missing) {                                                             \
    missing = found.error();                                                         \
  }
  ZAV_QUIC_FUNCTIONS(ZAV_QUIC_FIND)
#undef ZAV_QUIC_FIND
  if (missing) {
    delete loaded;
    return unexpected(failed(*missing));
  }
  return loaded;
}

const Result<LoadedQuicLibrary*, ErrorSource>& loaded_library() {
  static const Result<LoadedQuicLibrary*, ErrorSource> loaded = load();
  return loaded;
}

}  // namespace

Result<void, ErrorSource> load_quic_library() {
  if (const auto& loaded = loaded_library(); !loaded) return unexpected(loaded.error());
  return {};
}

const QuicLibrary& quic() { return (*loaded_library())->functions; }

}  // namespace zav::transport
