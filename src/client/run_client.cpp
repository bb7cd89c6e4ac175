#include "client/run_client.h"

namespace zav::client {

// Connecting is not available in this build yet: every run ends as a failed run.
boost::asio::awaitable<Result<void, RunError>> run_client(config::NativeConfig config, StopToken, bool) {
  config.wipe_token();
  co_return unexpected(RunError{"connecting is not available in this build"});
}

}  // namespace zav::client
