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


inline constexpr const char* TUNNELLED_ADDRESS = "203.0.113.80";  // the reference server remaps it
inline constexpr const char* DIRECT_ADDRESS = "198.51.100.80";   // the server namespace owns it
inline constexpr const char* WEB_PORT = "8080";
inline constexpr const char* CLIENT_ADDRESS = "10.202.0.2";

// GET /blob: the blob; GET /cut: the start of the blob, then a reset; GET /endless: the blob over
// and over until the caller goes; GET anything else: the caller's address; POST: the SHA-256 of
// the body.
inline constexpr const char* WEB_SERVER = R"(import hashlib, http.server, socket, struct, sys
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
inline constexpr const char* FLOWS = R"(import socket, struct, sys, time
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
def idle():
    # An interactive connection that sends nothing and waits: how it learns that its path ended.
    s = socket.create_connection((host, 80), timeout=60)
    print('open', flush=True)
    return outcome(s)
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
def ask(protocol, port, device):
    # One line to a witness (see WITNESS) and its answer, the peer address it saw, or how it failed.
    family = socket.AF_INET6 if ':' in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM if protocol == 'tcp' else socket.SOCK_DGRAM)
    s.settimeout(3)
    if device:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
    try:
        s.connect((host, port))
        s.send(b'ask\n')
        return s.recv(256).decode() or 'end'
    except PermissionError:
        return 'blocked'
    except ConnectionRefusedError:
        return 'refused'
    except ConnectionResetError:
        return 'reset'
    except socket.timeout:
        return 'silence'
    except OSError as e:
        return 'error ' + str(e.errno)
print({'abort': abort_download, 'slow-download': slow_download, 'idle': idle, 'connections': lambda: connections(int(sys.argv[3])),
       'malformed': malformed, 'ipv6-tcp': ipv6_tcp, 'ipv6-udp': ipv6_udp,
       'ask': lambda: ask(sys.argv[3], int(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else None)}[sys.argv[1]]())
)";

// A witness in the server's namespace: on every TCP and UDP endpoint given as ADDRESS PORT pairs
// it answers each line or datagram with the address it came from, so the caller learns which way
// its traffic went (through the tunnel the reference server is the peer; around it, the client).
inline constexpr const char* WITNESS = R"(import socket, sys, threading
def answer(c, peer):
    c.settimeout(10)
    try:
        c.recv(256)
        c.sendall(peer[0].encode())
    except OSError:
        pass
    c.close()
def serve_tcp(s):
    while True:
        c, peer = s.accept()
        threading.Thread(target=answer, args=(c, peer), daemon=True).start()
def serve_udp(s):
    while True:
        data, peer = s.recvfrom(2048)
        s.sendto(peer[0].encode(), peer)
endpoints = list(zip(sys.argv[1::2], sys.argv[2::2]))
for address, port in endpoints:
    family = socket.AF_INET6 if ':' in address else socket.AF_INET
    for kind, serve in ((socket.SOCK_STREAM, serve_tcp), (socket.SOCK_DGRAM, serve_udp)):
        s = socket.socket(family, kind)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, int(port)))
        if kind == socket.SOCK_STREAM:
            s.listen(512)
        threading.Thread(target=serve, args=(s,), daemon=True).start()
print('ready', flush=True)
threading.Event().wait()
)";

// Counts, at the server's end of the physical link, every packet from the client other than the
// core's own connections to the server (TLS over TCP and QUIC over UDP to `session_port`: while the
// server is gone each reconnect tries both) and IPv6 neighbour discovery and multicast listener
// reports: what arrives there went around the tunnel.
inline constexpr const char* PHYSICAL_WITNESS_RULES = R"(table inet zav_witness {
  chain arriving {
    type filter hook prerouting priority -300; policy accept;
    iifname "zps0" meta l4proto { tcp, udp } th dport {port} accept
    iifname "zps0" icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-report, mld2-listener-report } accept
    iifname "zps0" meta nfproto ipv4 counter
    iifname "zps0" meta nfproto ipv6 counter
  }
})";

class FullTunnel : public CoreAndServer {
 protected:
  void SetUp() override {
    CoreAndServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server_->ip(std::string("address add ") + DIRECT_ADDRESS + "/32 dev zps0"));
    write_random_file(work_ / "blob", 3'000'000);
    write_random_file(work_ / "upload", 1'500'000);
    std::ofstream(work_ / "web.py") << WEB_SERVER;
    std::ofstream(work_ / "flows.py") << FLOWS;
    web_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/env", "ip", "netns", "exec", server_->name(), "python3",
                                 (work_ / "web.py").string(), (work_ / "blob").string(), WEB_PORT},
        (work_ / "web.err").string());
    const auto ready = web_->read_line();
    ASSERT_TRUE(ready && *ready == "ready") << read_text(work_ / "web.err");
  }
  void TearDown() override {
    witness_.reset();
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
  // flows.py with `arguments` in the core's namespace, running beside the test.
  std::unique_ptr<BackgroundProcess> background_flow(const std::string& arguments) const {
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/bin/sh", "-c",
        "ip netns exec " + client_->name() + " python3 " + (work_ / "flows.py").string() + " " + arguments + " 2>&1"});
  }
  std::string flows(const std::string& arguments) const {
    return shell_output("ip netns exec " + client_->name() + " python3 " + (work_ / "flows.py").string() + " " +
                        arguments + " 2>&1");
  }
  // Starts the server with the web server behind the tunnelled address, and the core (with
  // `configuration`, by default config()).
  std::unique_ptr<CoreProcess> start_tunnel(std::vector<std::string> server_switches = {},
                                            const std::optional<nlohmann::json>& configuration = std::nullopt) {
    server_switches.insert(server_switches.end(), {"--remap", std::string(TUNNELLED_ADDRESS) + ":80=10.202.0.1:" +
                                                                  WEB_PORT, "--allow", "10.202.0.0/24"});
    start_server(server_switches);
    server_switches_ = server_switches;
    auto core = std::make_unique<CoreProcess>(core_argv({}, core_wrapper_),
                                              line_of(configuration ? *configuration : config()));
    EXPECT_TRUE(core->wait_for("CONNECTED")) << core->stderr_text() << read_text(work_ / "server.err");
    return core;
  }
  void restart_server() { start_server(server_switches_); }
  std::string download_digest() const {
    const auto downloaded = work_ / "downloaded";
    fs::remove(downloaded);
    const auto said = curl("-o " + downloaded.string() + " http://" + TUNNELLED_ADDRESS + "/blob");
    return said.empty() ? sha256_of(downloaded) : said;
  }
  std::string sha256_of(const fs::path& file) const {
    const auto line = shell_output("sha256sum " + file.string());
    return line.substr(0, line.find(' '));
  }

  // IPv6 on the physical link as well (the client fd02::2, the server fd02::1 and the client's
  // default route through it), so that IPv6 has a way around the tunnel.
  void add_physical_ipv6() {
    ASSERT_TRUE(client_->ip("address add fd02::2/64 dev zpc0 nodad") &&
                server_->ip("address add fd02::1/64 dev zps0 nodad") && client_->ip("-6 route add default via fd02::1"));
  }
  // Starts a witness (WITNESS) in the server's namespace on `endpoints` (address, port pairs);
  // the addresses are added to the server's loopback unless the namespace has them already.
  void start_witness(const std::vector<std::pair<std::string, int>>& endpoints) {
    std::ofstream(work_ / "witness.py") << WITNESS;
    std::vector<std::string> argv = {"/usr/bin/env", "ip", "netns", "exec", server_->name(), "python3",
                                     (work_ / "witness.py").string()};
    for (const auto& [address, port] : endpoints) {
      const bool v6 = address.find(':') != std::string::npos;
      if (server_->ip_output(std::string(v6 ? "-6" : "-4") + " -o address show").find(" " + address + "/") ==
          std::string::npos) {
        ASSERT_TRUE(server_->ip("address add " + address + (v6 ? "/128 dev lo nodad" : "/32 dev lo")));
      }
      argv.insert(argv.end(), {address, std::to_string(port)});
    }
    witness_ = std::make_unique<BackgroundProcess>(argv, (work_ / "witness.err").string());
    const auto ready = witness_->read_line();
    ASSERT_TRUE(ready && *ready == "ready") << read_text(work_ / "witness.err");
  }
  // What the application in the client's namespace got asking the witness at `host`:`port` over
  // `protocol` ("tcp" or "udp"), optionally bound to `device`: the peer address the witness saw,
  // or "blocked", "refused", "reset", "silence".
  std::string ask(const std::string& protocol, const std::string& host, int port,
                  const std::string& device = "") const {
    auto said = flows("ask " + host + " " + protocol + " " + std::to_string(port) + " " + device);
    if (!said.empty() && said.back() == '\n') said.pop_back();
    return said;
  }

  void install_physical_witness(int session_port = 443) {
    std::string rules = PHYSICAL_WITNESS_RULES;
    rules.replace(rules.find("{port}"), 6, std::to_string(session_port));
    std::ofstream(work_ / "witness.nft") << rules;
    ASSERT_EQ(server_->exec("nft -f " + (work_ / "witness.nft").string()), 0);
  }
  // Packets counted by the physical witness since it was installed: {IPv4, IPv6}.
  std::pair<long, long> packets_around_the_tunnel() const {
    const auto listing =
        shell_output("ip netns exec " + server_->name() + " nft list chain inet zav_witness arriving");
    std::vector<long> counts;
    for (auto at = listing.find("counter packets "); at != std::string::npos;
         at = listing.find("counter packets ", at + 1)) {
      counts.push_back(std::stol(listing.substr(at + 16)));
    }
    return counts.size() == 2 ? std::pair(counts[0], counts[1]) : std::pair(-1L, -1L);
  }
  void reset_physical_witness() const { server_->exec("nft reset counters table inet zav_witness"); }

  // The tunnel's footprint in the client's namespace: adapter, half-default routes, DNS guard.
  bool adapter_present() const { return client_->ip("link show dev zav0"); }
  bool half_default_routes_present() const {
    const auto routes = client_->ip_output("-4 route show") + client_->ip_output("-6 route show");
    return routes.find("0.0.0.0/1 dev zav0") != std::string::npos &&
           routes.find("128.0.0.0/1 dev zav0") != std::string::npos &&
           routes.find("::/1 dev zav0") != std::string::npos && routes.find("8000::/1 dev zav0") != std::string::npos;
  }
  bool dns_guard_present() const {
    return shell_output("ip netns exec " + client_->name() + " nft list tables").find("zav_dns_guard") !=
           std::string::npos;
  }

  std::unique_ptr<BackgroundProcess> web_;
  std::unique_ptr<BackgroundProcess> witness_;
  std::vector<std::string> server_switches_;
  // What start_tunnel puts between the namespace and the core (see core_argv).
  std::vector<std::string> core_wrapper_;
};

}  // namespace zav::test
