#pragma once
// The probe's end-to-end fixture: the core in one namespace, the reference server in another, a
// veth pair between them and the core's default route over it. The server answers the probe's
// egress and DNS checks itself, so nothing leaves the two namespaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "background_process.h"
#include "child_process.h"
#include "netns.h"

namespace zav {
namespace probe_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string kProbeOk = "CONNECTING\nATTEMPT_TLS\nTRANSPORT_TLS\nPROBE_OK\nDISCONNECTED\n";

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProbeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ZAV_REQUIRE_NETWORK_PRIVILEGES();
    work_ = fs::temp_directory_path() / ("zav-probe-e2e-" + std::to_string(getpid()));
    fs::create_directories(work_);
    ASSERT_EQ(test::shell(std::string(ZAV_SOURCE_DIR) + "/tools/testserver/make-test-pki " + work_.string() +
                          "/pki vpn.probe.zav"),
              0);
    token_ = test::shell_output("openssl rand -base64 32");
    token_.erase(token_.find_last_not_of("\n") + 1);
    std::ofstream(work_ / "credentials") << "probe-device " << token_ << "\n";

    client_ = std::make_unique<test::Netns>("pclient");
    server_ = std::make_unique<test::Netns>("pserver");
    ASSERT_TRUE(client_->created() && server_->created());
    ASSERT_TRUE(test::link_namespaces(*client_, "zpc0", "10.202.0.2/24", *server_, "zps0", "10.202.0.1/24"));
    ASSERT_TRUE(client_->ip("route add default via 10.202.0.1"));
  }
  void TearDown() override {
    server_process_.reset();
    fs::remove_all(work_);
  }

  void start_server(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "ip", "netns", "exec", server_->name(),
                                     test::tool_binary("zav-testserver"), "--listen", "10.202.0.1:443",
                                     "--cert", (work_ / "pki/server.pem").string(), "--key",
                                     (work_ / "pki/server.key").string(), "--credentials",
                                     (work_ / "credentials").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_process_ = std::make_unique<test::BackgroundProcess>(argv, (work_ / "server.err").string());
    auto line = server_process_->read_line();
    ASSERT_TRUE(line && line->rfind("listening on", 0) == 0) << read_text(work_ / "server.err");
  }

  std::string config_line() const {
    nlohmann::json document = {
        {"server_address", "10.202.0.1:443"},
        {"server_name", "vpn.probe.zav"},
        {"token_id", "probe-device"},
        {"token", token_},
        {"dev_ca_pem_base64", test::shell_output("base64 -w0 " + (work_ / "pki/ca.pem").string())},
    };
    return document.dump() + "\n";
  }

  test::ChildOutcome run_probe(const std::string& extra_input = "", std::chrono::milliseconds limit = 60s) {
    const std::vector<std::string> argv = {"/usr/bin/env", "ip", "netns", "exec", client_->name(), "env",
                                           "LOCALAPPDATA=" + (work_ / "appdata").string(), test::core_binary(),
                                           "--probe"};
    return test::run_child(argv, config_line() + extra_input, limit, /*keep_stdin_open=*/true);
  }

  fs::path work_;
  std::string token_;
  std::unique_ptr<test::Netns> client_;
  std::unique_ptr<test::Netns> server_;
  std::unique_ptr<test::BackgroundProcess> server_process_;
};

}  // namespace probe_test
}  // namespace zav
