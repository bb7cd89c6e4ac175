#include "client/run_client.h"

#include <boost/asio/this_coro.hpp>

#include "client/live_environment.h"
#include "client/supervisor.h"

namespace zav::client {

boost::asio::awaitable<Result<void, ErrorSource>> run_client(config::NativeConfig config, StopToken stop, bool probe,
                                                             bool probe_https) {
  LiveEnvironment environment(co_await boost::asio::this_coro::executor, probe_https);
  co_return co_await supervise(std::move(config), std::move(stop), probe, environment);
}

}  // namespace zav::client
