#pragma once
// The run itself: connect, keep the path working, tear down. Returns when the run is over.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "common/result.h"
#include "common/stop_token.h"
#include "config/native_config.h"

namespace zav::client {

struct RunError {
  std::string message;
};

boost::asio::awaitable<Result<void, RunError>> run_client(config::NativeConfig config, StopToken stop, bool probe);

}  // namespace zav::client
