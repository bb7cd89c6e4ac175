// Application traffic through a tunnel run: curl in the core's namespace reaches a web server in
// the server's namespace by a public-looking address through the reference server, a DNS query
// goes through the tunnel to the server's DNS responder, and a destination listed in the split
// rules leaves straight through the physical interface with the client's real address.
#include <fstream>

#include "core_process.h"
#include "core_server_fixture.h"

namespace zav::test {
namespace {

constexpr const char* kTunnelledAddress = "203.0.113.80";  // the reference server remaps it
constexpr const char* kDirectAddress = "198.51.100.80";   // the server namespace owns it
constexpr const char* kWebPort = "8080";
constexpr const char* kClientAddress = "10.202.0.2";

// GET /blob: the blob; GET anything else: the caller's address; POST: the SHA-256 of the body.
constexpr const char* kWebServer = R"(import hashlib, http.server, sys
blob = open(sys.argv[1], 'rb').read()
class Handler(http.server.BaseHTTPRequestHandler):
    def reply(self, body):
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.reply(blob if self.path == '/blob' else self.client_address[0].encode())
    def do_POST(self):
        body = self.rfile.read(int(self.headers['Content-Length']))
        self.reply(hashlib.sha256(body).hexdigest().encode())
    def log_message(self, *arguments):
        pass
server = http.server.ThreadingHTTPServer(('0.0.0.0', int(sys.argv[2])), Handler)
print('ready', flush=True)
server.serve_forever()
)";

class FullTunnel : public CoreAndServer {
 protected:
  void SetUp() override {
    CoreAndServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server_->ip(std::string("address add ") + kDirectAddress + "/32 dev zps0"));
    ASSERT_EQ(shell("head -c 3000000 /dev/urandom > " + (work_ / "blob").string()), 0);
    ASSERT_EQ(shell("head -c 1500000 /dev/urandom > " + (work_ / "upload").string()), 0);
    std::ofstream(work_ / "web.py") << kWebServer;
    web_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/env", "ip", "netns", "exec", server_->name(), "python3",
                                 (work_ / "web.py").string(), (work_ / "blob").string(), kWebPort},
        (work_ / "web.err").string());
    const auto ready = web_->read_line();
    ASSERT_TRUE(ready && *ready == "ready") << read_text(work_ / "web.err");
  }
  void TearDown() override {
    web_.reset();
    CoreAndServer::TearDown();
  }

  void split_rules(const std::string& json) {
    fs::create_directories(work_ / "appdata" / "ZAV VPN");
    std::ofstream(work_ / "appdata" / "ZAV VPN" / "split_rules.json") << json;
  }

  // curl in the core's namespace; its standard output.
  std::string curl(const std::string& arguments) const {
    return shell_output("ip netns exec " + client_->name() + " curl -sS --max-time 20 " + arguments + " 2>&1");
  }
  std::string sha256_of(const fs::path& file) const {
    const auto line = shell_output("sha256sum " + file.string());
    return line.substr(0, line.find(' '));
  }

  std::unique_ptr<BackgroundProcess> web_;
};

TEST_F(FullTunnel, WebDnsAndDirectFlows) {
  start_server({"--remap", std::string(kTunnelledAddress) + ":80=10.202.0.1:" + kWebPort, "--allow", "10.202.0.0/24"});
  split_rules(std::string(R"({"bypass_cidrs":[")") + kDirectAddress + R"(/32"]})");
  CoreProcess core(core_argv(), line_of(config()));
  ASSERT_TRUE(core.wait_for("CONNECTED")) << core.stderr_text() << read_text(work_ / "server.err");

  const std::string tunnelled = std::string("http://") + kTunnelledAddress;
  // A download and an upload, each checked byte for byte.
  const auto downloaded = work_ / "downloaded";
  EXPECT_EQ(curl("-o " + downloaded.string() + " " + tunnelled + "/blob"), "");
  EXPECT_EQ(sha256_of(downloaded), sha256_of(work_ / "blob"));
  EXPECT_EQ(curl("--data-binary @" + (work_ / "upload").string() + " " + tunnelled + "/upload"),
            sha256_of(work_ / "upload"));
  // Through the tunnel the web server sees the reference server; directly, the client itself.
  EXPECT_EQ(curl(tunnelled + "/whoami"), "10.202.0.1");
  EXPECT_EQ(curl(std::string("http://") + kDirectAddress + ":" + kWebPort + "/whoami"), kClientAddress);

  // The reference server's DNS responder answers every A query through the tunnel.
  const auto answer = shell_output("ip netns exec " + client_->name() +
                                   " dig +short +time=5 +tries=1 @1.1.1.1 anything.example A 2>&1");
  EXPECT_EQ(answer, "192.0.2.1\n");

  core.send_stop();
  EXPECT_EQ(core.wait_exit(10s), 0) << core.stderr_text();
}

}  // namespace
}  // namespace zav::test
