#pragma once
// The `--prepare-code` mode: the request read from a stream to its end, prepared, and the native
// configuration written to another stream, nothing of it on failure. The request buffer is wiped
// whatever the outcome.
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/connection_code.h"
#include "platform/standard_io.h"

namespace zav::client {

// A request over config::MAX_REQUEST_BYTES is "request too large"; a read or write failure is the
// system's message (a closed output pipe among them, never a signal).
Result<void, std::string> prepare_connection_code(platform::NativeStream input, platform::NativeStream output,
                                                  const config::HostResolver& resolve, std::string_view front_domain);

// Standard input to standard output, with the system resolver and the built-in front domain.
Result<void, std::string> prepare_connection_code();

}  // namespace zav::client
