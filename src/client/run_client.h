#pragma once
// The run itself: connect, keep the path working, tear down. Returns when the run is over.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"
#include "common/stop_token.h"
#include "config/native_config.h"

namespace zav::client {

// Runs on a strand of its own (the supervisor's state). `executor` is the runtime's executor, on
// which the packet loop runs; the connection to the server, its session and the TCP flows through
// it run on `connection_executor` (the same executor on a single core). `probe_https`:
// "--probe-https" was given, so the transport selection makes no direct TLS connection.
boost::asio::awaitable<Result<void, ErrorSource>> run_client(boost::asio::any_io_executor executor,
                                                             boost::asio::any_io_executor connection_executor,
                                                             config::NativeConfig config, StopToken stop, bool probe,
                                                             bool probe_https);

}  // namespace zav::client
