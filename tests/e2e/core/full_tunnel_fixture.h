#pragma once
// The core and the reference server in their namespaces (see core_server_fixture.h), plus a web
// server in the server's namespace behind a public-looking address the reference server remaps,
// and small programs an application in the core's namespace runs.
#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "core_process.h"
#include "core_server_fixture.h"

namespace zav::test {


inline constexpr const char* kTunnelledAddress = "203.0.113.80";  // the reference server remaps it
inline constexpr const char* kDirectAddress = "198.51.100.80";   // the server namespace owns it
inline constexpr const char* kWebPort = "8080";
inline constexpr const char* kClientAddress = "10.202.0.2";

// GET /blob: the blob; GET /cut: the start of the blob, then a reset; GET /endless: the blob over
// and over until the caller goes; GET anything else: the caller's address; POST: the SHA-256 of
// the body.
inline constexpr const char* kWebServer = R"(import hashlib, http.server, socket, struct, sys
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
        if self.path == '/endless':
            self.send_response(200)
            self.end_headers()
            while True:
                self.wfile.write(blob)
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
inline constexpr const char* kFlows = R"(import socket, struct, sys, time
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
def slow_download():
    # Reads an endless download slowly, so that the window keeps closing and reopening.
    s = socket.create_connection((host, 80), timeout=10)
    s.sendall(b'GET /endless HTTP/1.0\r\n\r\n')
    s.recv(16384)
    print('reading', flush=True)
    try:
        while s.recv(16384):
            time.sleep(0.01)
        return 'ended'
    except ConnectionResetError:
        return 'reset'
    except socket.timeout:
        return 'silence'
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
    try:
        seen = outcome(socket.create_connection((host, 80), timeout=10))
    except ConnectionResetError:
        seen = 'reset'  # the reset came before the handshake was complete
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
print({'abort': abort_download, 'slow-download': slow_download, 'connections': lambda: connections(int(sys.argv[3])),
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
  // Starts the server with the web server behind the tunnelled address, and the core (with
  // `configuration`, by default config()).
  std::unique_ptr<CoreProcess> start_tunnel(std::vector<std::string> server_switches = {},
                                            const std::optional<nlohmann::json>& configuration = std::nullopt) {
    server_switches.insert(server_switches.end(), {"--remap", std::string(kTunnelledAddress) + ":80=10.202.0.1:" +
                                                                  kWebPort, "--allow", "10.202.0.0/24"});
    start_server(server_switches);
    server_switches_ = server_switches;
    auto core = std::make_unique<CoreProcess>(core_argv(), line_of(configuration ? *configuration : config()));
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

}  // namespace zav::test
