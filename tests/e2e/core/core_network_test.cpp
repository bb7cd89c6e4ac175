// The core binary in a network namespace of its own, reaching its server side over a veth pair:
// the initial attempts and their tokens, the stop signal during a run, the TCP connect time-out.
#include <gtest/gtest.h>
#include <net/if.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "core_process.h"
#include "common/base64.h"
#include "netns.h"
#include "nft.h"
#include "test_certificates.h"
#include "transport/tcp_connect.h"

namespace zav {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// "client" (10.201.0.2, default route over the veth) and "server" (10.201.0.1).
class CoreNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    ZAV_REQUIRE_NETWORK_PRIVILEGES();
    client_ = std::make_unique<test::Netns>("client");
    server_ = std::make_unique<test::Netns>("server");
    ASSERT_TRUE(client_->created() && server_->created());
    ASSERT_TRUE(test::link_namespaces(*client_, "zc0", "10.201.0.2/24", *server_, "zs0", "10.201.0.1/24"));
    ASSERT_TRUE(client_->ip("route add default via 10.201.0.1"));
  }

  std::string config_line(const std::string& server_address) {
    static const std::string ca = test::make_self_signed_ca("core e2e CA").certificate_pem;
    nlohmann::json document = {
        {"server_address", server_address},
        {"server_name", "vpn.example.com"},
        {"token_id", "device-1"},
        {"token", base64_encode(std::vector<std::uint8_t>(32, 3), Base64Alphabet::Standard, Base64Padding::Required)},
        {"dev_ca_pem_base64", base64_encode({reinterpret_cast<const std::uint8_t*>(ca.data()), ca.size()},
                                            Base64Alphabet::Standard, Base64Padding::Required)},
    };
    return document.dump() + "\n";
  }

  test::ChildOutcome run_core(const std::string& input, std::vector<std::string> switches = {},
                              bool keep_stdin_open = false, std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> argv = {"/usr/bin/env", "ip", "netns", "exec", client_->name(), test::core_binary()};
    argv.insert(argv.end(), switches.begin(), switches.end());
    return test::run_child(argv, input, limit, keep_stdin_open);
  }

  std::unique_ptr<test::Netns> client_;
  std::unique_ptr<test::Netns> server_;
};

TEST_F(CoreNetwork, ThreeRefusedAttemptsEndWithErrorNetwork) {
  // Nothing listens on the server side: every attempt is refused at once, over TCP and over UDP.
  for (const auto& switches : {std::vector<std::string>{}, std::vector<std::string>{"--probe"}}) {
    auto outcome = run_core(config_line("10.201.0.1:4443"), switches, /*keep_stdin_open=*/true);
    EXPECT_EQ(outcome.stdout_text,
              "CONNECTING\nATTEMPT_TLS\nATTEMPT_QUIC\nRETRY_2\nATTEMPT_TLS\nATTEMPT_QUIC\nRETRY_3\nATTEMPT_TLS\n"
              "ATTEMPT_QUIC\nERROR_NETWORK\nERROR_RUNTIME\n");
    EXPECT_EQ(outcome.stderr_text, "client operation failed\n");
    EXPECT_EQ(outcome.exit_code, 1);
  }
}

TEST_F(CoreNetwork, StopSignalDuringConnectingEndsCleanly) {
  // SYNs to the server side are dropped, so the first attempt is still connecting at the stop.
  ASSERT_EQ(server_->exec(test::nft_filter("zavtest", {"input tcp dport 4443 drop"})), 0);
  test::CoreProcess core({"/usr/bin/env", "ip", "netns", "exec", client_->name(), test::core_binary()},
                         config_line("10.201.0.1:4443"));
  ASSERT_TRUE(core.wait_for("ATTEMPT_TLS")) << core.stderr_text();
  const auto stopped = std::chrono::steady_clock::now();
  core.send_stop();
  EXPECT_EQ(core.wait_exit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s) << "the stop must not wait for the connect time-out";
  core.drain();
  EXPECT_EQ(core.lines(), (std::vector<std::string>{"CONNECTING", "ATTEMPT_TLS", "DISCONNECTED"}));
  EXPECT_EQ(core.stderr_text(), "");
}

TEST_F(CoreNetwork, MissingDefaultRouteFailsDiscovery) {
  ASSERT_TRUE(client_->ip("route del default"));
  auto outcome = run_core(config_line("10.201.0.1:4443"), {}, true);
  EXPECT_EQ(outcome.stdout_text, "ERROR_RUNTIME\n");
  EXPECT_EQ(outcome.stderr_text, "client operation failed\n");
  EXPECT_EQ(outcome.exit_code, 1);
}

TEST_F(CoreNetwork, DroppedSynsTimeOutTheTcpConnect) {
  ASSERT_EQ(server_->exec(test::nft_filter("zavtest", {"input tcp dport 4443 drop"})), 0);
  test::ScopedNetns inside(*client_);
  ASSERT_TRUE(inside.entered());
  asio::io_context io;
  auto attempt = [](asio::any_io_executor executor,
                    platform::SocketProtector protector) -> asio::awaitable<std::string> {
    auto socket = co_await transport::connect_tcp(
        executor, asio::ip::tcp::endpoint(asio::ip::make_address("10.201.0.1"), 4443), protector, 300ms);
    co_return socket ? std::string("connected") : socket.error().message();
  };
  auto outcome =
      asio::co_spawn(io, attempt(io.get_executor(), platform::SocketProtector(if_nametoindex("zc0"))), asio::use_future);
  io.run();
  EXPECT_EQ(outcome.get(), "operation timed out during TCP connect");
}

}  // namespace
}  // namespace zav
