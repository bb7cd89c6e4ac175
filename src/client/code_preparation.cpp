/*
 * Reads a whole request from one stream, prepares it and writes the resulting configuration to
 * another. The request lives only inside the preparing step, and the output is first touched after
 * that step succeeds, so a failed read or preparation writes nothing.
 */
#include "client/code_preparation.h"

#include <vector>

#include "common/secure_wipe.h"
#include "platform/system_resolver.h"

namespace zav::client {
namespace {

Result<SecretBytes, std::string> read_request(platform::NativeStream input) {
  // One byte over the limit tells "too large" from "exactly at the limit".
  std::vector<unsigned char> buffer(config::MAX_REQUEST_BYTES + 1);
  std::size_t filled = 0;
  // A pipe may deliver less than asked, so reading goes on until a zero count marks the end or the
  // buffer is full.
  while (filled < buffer.size()) {
    const auto count = platform::read_some(input, std::span(buffer).subspan(filled));
    if (!count) {
      // Still a plain vector here, so this early return must wipe the partial request itself.
      secure_wipe(buffer);
      return unexpected(count.error());
    }
    if (*count == 0) break;
    filled += *count;
  }
  buffer.resize(filled);  // the capacity stays, and is what the wipe covers
  SecretBytes request(std::move(buffer));
  if (request.size() > config::MAX_REQUEST_BYTES) return unexpected(std::string("request too large"));
  return request;
}

}  // namespace

Result<void, std::string> prepare_connection_code(platform::NativeStream input, platform::NativeStream output,
                                                  const config::HostResolver& resolve, std::string_view front_domain) {
  auto prepared = [&]() -> Result<SecretBytes, std::string> {
    auto request = read_request(input);
    if (!request) return unexpected(request.error());
    // Borrows the request's bytes, so the view must not outlive this lambda.
    const std::string_view text(reinterpret_cast<const char*>(request->data()), request->size());
    return config::prepare_native_config(text, resolve, front_domain);
  }();  // the request buffer is wiped here
  if (!prepared) return unexpected(prepared.error());
  return platform::write_all(output, prepared->bytes());
}

Result<void, std::string> prepare_connection_code() {
  return prepare_connection_code(platform::standard_input(), platform::standard_output(),
                                 platform::resolve_with_system, config::web_tunnel_front_domain());
}

}  // namespace zav::client
