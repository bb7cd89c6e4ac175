#pragma once
// The core in one namespace, the reference server in another, a veth pair between them
// (10.202.0.2 and 10.202.0.1) and the core's default route over it. The server answers the
// probe's egress and DNS checks itself, so nothing leaves the two namespaces. A test's files (the
// throwaway PKI, the credentials, the core's log folder) live in a folder of its own, and files it
// puts in /etc/netns/<client namespace>/ replace those in /etc for what runs in the namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "background_process.h"
#include "child_process.h"
#include "netns.h"

namespace zav::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CoreAndServer : public ::testing::Test {
 protected:
  static constexpr const char* SERVER_ADDRESS = "10.202.0.1";
  static constexpr const char* SERVER_NAME = "vpn.probe.zav";

  void SetUp() override {
    ZAV_REQUIRE_NETWORK_PRIVILEGES();
    work_ = fs::temp_directory_path() / ("zav-core-e2e-" + std::to_string(getpid()));
    fs::create_directories(work_);
    ASSERT_EQ(shell(std::string(ZAV_SOURCE_DIR) + "/tools/testserver/make-test-pki " + work_.string() + "/pki " +
                    SERVER_NAME),
              0);
    token_ = shell_output("openssl rand -base64 32");
    token_.erase(token_.find_last_not_of("\n") + 1);
    std::ofstream(work_ / "credentials") << "probe-device " << token_ << "\n";

    client_ = std::make_unique<Netns>("pclient");
    server_ = std::make_unique<Netns>("pserver");
    ASSERT_TRUE(client_->created() && server_->created());
    ASSERT_TRUE(link_namespaces(*client_, "zpc0", "10.202.0.2/24", *server_, "zps0", "10.202.0.1/24"));
    ASSERT_TRUE(client_->ip("route add default via 10.202.0.1"));
  }
  void TearDown() override {
    server_process_.reset();
    if (client_) fs::remove_all(client_etc());
    if (!work_.empty()) fs::remove_all(work_);
  }

  void start_server(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "ip", "netns", "exec", server_->name(),
                                     tool_binary("zav-testserver"), "--listen", std::string(SERVER_ADDRESS) + ":443",
                                     "--cert", (work_ / "pki/server.pem").string(), "--key",
                                     (work_ / "pki/server.key").string(), "--credentials",
                                     (work_ / "credentials").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_process_ = std::make_unique<BackgroundProcess>(argv, (work_ / "server.err").string());
    auto line = server_process_->read_line();
    ASSERT_TRUE(line && line->rfind("listening on", 0) == 0) << read_text(work_ / "server.err");
  }

  nlohmann::json config() const {
    return {
        {"server_address", std::string(SERVER_ADDRESS) + ":443"},
        {"server_name", SERVER_NAME},
        {"token_id", "probe-device"},
        {"token", token_},
        {"dev_ca_pem_base64", shell_output("base64 -w0 " + (work_ / "pki/ca.pem").string())},
    };
  }
  // The configuration a connection code with the front domain produces: with web-tunnel parameters.
  nlohmann::json web_tunnel_config() const {
    auto document = config();
    document["web_tunnel"] = {{"path", "/zav-tunnel"}, {"port", 8443}};
    return document;
  }
  static std::string line_of(const nlohmann::json& config) { return config.dump() + "\n"; }

  // The command that runs the core in the client namespace with its log folder; `wrapper` goes
  // between the namespace and the core (a program that execs its arguments).
  std::vector<std::string> core_argv(const std::vector<std::string>& switches = {},
                                     const std::vector<std::string>& wrapper = {}) const {
    std::vector<std::string> argv = {"/usr/bin/env", "ip", "netns", "exec", client_->name()};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.insert(argv.end(), {"env", "LOCALAPPDATA=" + (work_ / "appdata").string(), core_binary()});
    argv.insert(argv.end(), switches.begin(), switches.end());
    return argv;
  }

  ChildOutcome run_probe(const std::string& config_line, const std::string& extra_input = "",
                         std::chrono::milliseconds limit = 60s) {
    return run_child(core_argv({"--probe"}), config_line + extra_input, limit, /*keep_stdin_open=*/true);
  }

  // Replaces /etc/`name` for what runs in the client namespace.
  void client_etc_file(const std::string& name, const std::string& content) {
    fs::create_directories(client_etc());
    std::ofstream(client_etc() / name) << content;
  }

  fs::path client_etc() const { return fs::path("/etc/netns") / client_->name(); }

  fs::path work_;
  std::string token_;
  std::unique_ptr<Netns> client_;
  std::unique_ptr<Netns> server_;
  std::unique_ptr<BackgroundProcess> server_process_;
};

}  // namespace zav::test
