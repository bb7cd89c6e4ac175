// Application traffic through a tunnel run: curl in the core's namespace reaches a web server in
// the server's namespace by a public-looking address through the reference server, a DNS query
// goes through the tunnel to the server's DNS responder, and a destination listed in the split
// rules leaves straight through the physical interface with the client's real address. Faults of
// one flow (an application's abort, a target's reset, one connection too many, a malformed
// packet, IPv6) reach that flow alone; faults of the server end the path and the tunnel comes back.
#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include "core_process.h"
#include "core_server_fixture.h"

namespace zav::test {
namespace {

constexpr const char* kTunnelledAddress = "203.0.113.80";  // the reference server remaps it
constexpr const char* kDirectAddress = "198.51.100.80";   // the server namespace owns it
constexpr const char* kWebPort = "8080";
constexpr const char* kClientAddress = "10.202.0.2";

// GET /blob: the blob; GET /cut: the start of the blob, then a reset; GET anything else: the
// caller's address; POST: the SHA-256 of the body.
constexpr const char* kWebServer = R"(import hashlib, http.server, socket, struct, sys
blob = open(sys.argv[1], 'rb').read()
class Handler(http.server.BaseHTTPRequestHandler):
    def reply(self, body, length=None):
        self.send_response(200)
        self.send_header('Content-Length', str(length or len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path == '/cut':
            self.reply(blob[:100000], len(blob))
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        self.reply(blob if self.path == '/blob' else self.client_address[0].encode())
    def do_POST(self):
        body = self.rfile.read(int(self.headers['Content-Length']))
        self.reply(hashlib.sha256(body).hexdigest().encode())
    def log_message(self, *arguments):
        pass
    def handle_error(self, *arguments):
        pass
http.server.ThreadingHTTPServer.request_queue_size = 256
server = http.server.ThreadingHTTPServer(('0.0.0.0', int(sys.argv[2])), Handler)
print('ready', flush=True)
server.serve_forever()
)";

// Flows an application in the core's namespace opens, each printing what it saw.
constexpr const char* kFlows = R"(import socket, struct, sys, time
host = sys.argv[2]
def abort_download():
    s = socket.create_connection((host, 80), timeout=10)
    s.sendall(b'GET /blob HTTP/1.0\r\n\r\n')
    got = 0
    while got < 200000:
        chunk = s.recv(65536)
        if not chunk:
            return 'ended early'
        got += len(chunk)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    s.close()
    return 'aborted'
def outcome(s):
    try:
        return 'data' if s.recv(1) else 'end'
    except ConnectionResetError:
        return 'reset'
    except ConnectionRefusedError:
        return 'refused'
    except socket.timeout:
        return 'silence'
def connections(n):
    held = [socket.create_connection((host, 80), timeout=10) for _ in range(n - 1)]
    time.sleep(2)
    last = socket.create_connection((host, 80), timeout=10)
    seen = outcome(last)
    held[0].sendall(b'GET /whoami HTTP/1.0\r\n\r\n')
    first = outcome(held[0])
    return seen + ' ' + first
def malformed():
    # Straight onto the adapter: the kernel's IP layer would not send a header this broken.
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    s.sendto(bytes([0x44, 0, 0, 20]) + bytes(16), (host, 0x0800))  # a 16-byte IPv4 header
    return 'sent'
def ipv6_tcp():
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.connect((host, 80))
        return 'connected'
    except ConnectionRefusedError:
        return 'refused'
def ipv6_udp():
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.settimeout(5)
    s.connect((host, 9))
    s.send(b'x')
    return outcome(s)
print({'abort': abort_download, 'connections': lambda: connections(int(sys.argv[3])),
       'malformed': malformed, 'ipv6-tcp': ipv6_tcp, 'ipv6-udp': ipv6_udp}[sys.argv[1]]())
)";

class FullTunnel : public CoreAndServer {
 protected:
  void SetUp() override {
    CoreAndServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server_->ip(std::string("address add ") + kDirectAddress + "/32 dev zps0"));
    write_random_file(work_ / "blob", 3'000'000);
    write_random_file(work_ / "upload", 1'500'000);
    std::ofstream(work_ / "web.py") << kWebServer;
    std::ofstream(work_ / "flows.py") << kFlows;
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

  static void write_random_file(const fs::path& path, std::size_t size) {
    std::mt19937_64 random(size);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  void split_rules(const std::string& json) {
    fs::create_directories(work_ / "appdata" / "ZAV VPN");
    std::ofstream(work_ / "appdata" / "ZAV VPN" / "split_rules.json") << json;
  }

  // curl in the core's namespace; its standard output.
  std::string curl(const std::string& arguments) const {
    return shell_output("ip netns exec " + client_->name() + " curl -sS --max-time 20 " + arguments + " 2>&1");
  }
  std::string flows(const std::string& arguments) const {
    return shell_output("ip netns exec " + client_->name() + " python3 " + (work_ / "flows.py").string() + " " +
                        arguments + " 2>&1");
  }
  // Starts the server with the web server behind the tunnelled address, and the core.
  std::unique_ptr<CoreProcess> start_tunnel(std::vector<std::string> server_switches = {}) {
    server_switches.insert(server_switches.end(), {"--remap", std::string(kTunnelledAddress) + ":80=10.202.0.1:" +
                                                                  kWebPort, "--allow", "10.202.0.0/24"});
    start_server(server_switches);
    server_switches_ = server_switches;
    auto core = std::make_unique<CoreProcess>(core_argv(), line_of(config()));
    EXPECT_TRUE(core->wait_for("CONNECTED")) << core->stderr_text() << read_text(work_ / "server.err");
    return core;
  }
  void restart_server() { start_server(server_switches_); }
  std::string download_digest() const {
    const auto downloaded = work_ / "downloaded";
    fs::remove(downloaded);
    const auto said = curl("-o " + downloaded.string() + " http://" + kTunnelledAddress + "/blob");
    return said.empty() ? sha256_of(downloaded) : said;
  }
  std::string sha256_of(const fs::path& file) const {
    const auto line = shell_output("sha256sum " + file.string());
    return line.substr(0, line.find(' '));
  }

  std::unique_ptr<BackgroundProcess> web_;
  std::vector<std::string> server_switches_;
};

TEST_F(FullTunnel, WebDnsAndDirectFlows) {
  // DNS stays in the tunnel even when its server is listed for direct routing.
  split_rules(std::string(R"({"bypass_cidrs":[")") + kDirectAddress + R"(/32","1.1.1.1/32"]})");
  auto core = start_tunnel();

  const std::string tunnelled = std::string("http://") + kTunnelledAddress;
  // A download and an upload, each checked byte for byte.
  EXPECT_EQ(download_digest(), sha256_of(work_ / "blob"));
  EXPECT_EQ(curl("--data-binary @" + (work_ / "upload").string() + " " + tunnelled + "/upload"),
            sha256_of(work_ / "upload"));
  // Through the tunnel the web server sees the reference server; directly, the client itself.
  EXPECT_EQ(curl(tunnelled + "/whoami"), "10.202.0.1");
  EXPECT_EQ(curl(std::string("http://") + kDirectAddress + ":" + kWebPort + "/whoami"), kClientAddress);

  // The reference server's DNS responder answers every A query through the tunnel.
  const auto answer = shell_output("ip netns exec " + client_->name() +
                                   " dig +short +time=5 +tries=1 @1.1.1.1 anything.example A 2>&1");
  EXPECT_EQ(answer, "192.0.2.1\n");

  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

TEST_F(FullTunnel, FaultsOfOneFlowStayWithThatFlow) {
  auto core = start_tunnel();
  const std::string host = kTunnelledAddress;
  // An application that aborts a download while the server is still sending.
  EXPECT_EQ(flows("abort " + host), "aborted\n");
  // A target that resets its connection mid-response: the application sees a reset, not an end.
  const auto cut = curl("-o /dev/null http://" + host + "/cut");
  EXPECT_NE(cut.find("Connection reset by peer"), std::string::npos) << cut;
  // One connection more than there are relays: the last is reset, the others are served.
  EXPECT_EQ(flows("connections " + host + " 129"), "reset data\n");
  // A packet the stack cannot parse, from any local program.
  EXPECT_EQ(flows("malformed zav0"), "sent\n");
  // IPv6 is refused at once: a reset for TCP, port unreachable for UDP.
  EXPECT_EQ(flows("ipv6-tcp 2001:db8::80"), "refused\n");
  EXPECT_EQ(flows("ipv6-udp 2001:db8::80"), "refused\n");

  EXPECT_EQ(download_digest(), sha256_of(work_ / "blob"));
  EXPECT_FALSE(core->wait_for("RECONNECTING", 3s))
      << read_text(work_ / "server.err")
      << shell_output("find " + (work_ / "appdata").string() + " -name core.log -exec tail -20 {} +");
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

// The server dies mid-transfer and comes back: the transfer is reset, not cut short silently; the
// path is rebuilt on the same adapter; the tunnel carries traffic again; a stop removes it all.
TEST_F(FullTunnel, ServerRestartBringsTheTunnelBack) {
  auto core = start_tunnel();
  const auto slow_download = work_ / "slow-download.txt";
  ASSERT_EQ(std::system(("ip netns exec " + client_->name() + " curl -sS --max-time 30 --limit-rate 500k -o /dev/null " +
                         "http://" + kTunnelledAddress + "/blob > " + slow_download.string() + " 2>&1 &")
                            .c_str()),
            0);
  std::this_thread::sleep_for(1s);
  server_process_->kill_now();
  ASSERT_TRUE(core->wait_for("RECONNECTING", 20s)) << core->stderr_text();
  restart_server();
  ASSERT_TRUE(core->wait_for("CONNECTED", 60s)) << core->stderr_text() << read_text(work_ / "server.err");
  EXPECT_EQ(download_digest(), sha256_of(work_ / "blob"));
  // The reset reaches curl once its next retransmission meets the new path's stack.
  for (int i = 0; i < 100 && read_text(slow_download).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(read_text(slow_download).find("Connection reset by peer"), std::string::npos) << read_text(slow_download);
  EXPECT_EQ(std::count(core->lines().begin(), core->lines().end(), "CONFIGURING"), 1);

  core->send_stop();
  EXPECT_TRUE(core->wait_for("DISCONNECTED", 10s));
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
  const auto left = shell_output("ip -n " + client_->name() + " -o link show; ip -n " + client_->name() +
                                 " route show; ip netns exec " + client_->name() + " nft list ruleset");
  EXPECT_EQ(left.find("zav0"), std::string::npos) << left;
  EXPECT_EQ(left.find("0.0.0.0/1"), std::string::npos) << left;
  EXPECT_EQ(left.find("dport 53"), std::string::npos) << left;
}

// A server that asks the client to go away: the path is rebuilt and carries traffic again.
TEST_F(FullTunnel, GoawayRebuildsThePath) {
  auto core = start_tunnel({"--goaway-after", "2s"});
  ASSERT_TRUE(core->wait_for("RECONNECTING", 20s)) << core->stderr_text();
  ASSERT_TRUE(core->wait_for("CONNECTED", 30s)) << core->stderr_text() << read_text(work_ / "server.err");
  EXPECT_EQ(curl(std::string("http://") + kTunnelledAddress + "/whoami"), "10.202.0.1");
  EXPECT_EQ(std::count(core->lines().begin(), core->lines().end(), "CONFIGURING"), 1);
  core->send_stop();
  EXPECT_EQ(core->wait_exit(10s), 0) << core->stderr_text();
}

}  // namespace
}  // namespace zav::test
