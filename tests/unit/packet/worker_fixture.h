#pragma once
// A bridge and its runner for the worker tests: a test body plays the applications on the bridge's
// device side while a worker serves them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>

#include "common/async.h"
#include "netstack/bridge.h"

namespace zav::packet::test {

using namespace std::chrono_literals;

class WorkerTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto netstack = netstack::build_netstack(io_.get_executor(), {});
    ASSERT_TRUE(netstack);
    auto [inbound, outbound] = std::move(netstack->bridge).split();
    inbound_.emplace(std::move(inbound));
    outbound_.emplace(std::move(outbound));
    runner_.emplace(std::move(netstack->runner));
    acceptor_.emplace(std::move(netstack->acceptor));
    endpoint_.emplace(std::move(netstack->udp));
  }

  // Runs the runner, `worker` and `body`; the body's end drops the inbound half, which ends the
  // runner and then the worker. The worker's result ("" when it did not end).
  template <typename Body>
  std::string run_worker(asio::awaitable<std::string> worker, Body body) {
    asio::co_spawn(io_, runner_->run(), asio::detached);
    asio::co_spawn(io_, std::move(worker), [this](std::exception_ptr, std::string end) { worker_end_ = std::move(end); });
    asio::co_spawn(io_, finish(body(), this), asio::detached);
    io_.run_for(30s);
    EXPECT_TRUE(worker_end_) << "the worker did not end";
    return worker_end_.value_or("");
  }

  // True once `condition` holds, looking every 2 ms for a second.
  static asio::awaitable<bool> eventually(std::function<bool()> condition) {
    for (int tries = 0; tries < 500 && !condition(); ++tries) co_await sleep_for(2ms);
    co_return condition();
  }

  asio::io_context io_;
  std::optional<netstack::IpBridgeInbound> inbound_;
  std::optional<netstack::IpBridgeOutbound> outbound_;
  std::optional<netstack::TcpRunner> runner_;
  std::optional<netstack::TcpAcceptor> acceptor_;
  std::optional<netstack::UdpEndpoint> endpoint_;
  std::optional<std::string> worker_end_;

 private:
  static asio::awaitable<void> finish(asio::awaitable<void> body, WorkerTest* test) {
    const bool in_time = co_await with_timeout(std::move(body), 20s);
    EXPECT_TRUE(in_time) << "the test body timed out";
    test->inbound_.reset();
  }
};

}  // namespace zav::packet::test
