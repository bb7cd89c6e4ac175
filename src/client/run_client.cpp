#include "client/run_client.h"

#include "client/live_environment.h"
#include "client/supervisor.h"

namespace zav::client {

boost::asio::awaitable<Result<void, ErrorSource>> run_client(boost::asio::any_io_executor executor,
                                                             boost::asio::any_io_executor connection_executor,
                                                             config::NativeConfig config, StopToken stop, bool probe,
                                                             bool probe_https) {
  LiveEnvironment environment(std::move(executor), std::move(connection_executor), probe_https);
  co_return co_await supervise(std::move(config), std::move(stop), probe, environment);
}

}  // namespace zav::client
