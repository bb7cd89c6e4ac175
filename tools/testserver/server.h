#pragma once
// The listener: accepts TCP connections, runs TLS 1.3 with ALPN "zav/0.1" and hands each
// connection to its own session (connection.h). Every connection runs on its own strand; given
// several event loops (one thread each), the connections take the loops in turn and their streams'
// target sockets run on the other loops, so that one session's data is carried by more than one
// thread. The TLS contexts are built once from the certificate files.
// The web tunnel's HTTPS front listens next to it: TLS with ALPN "http/1.1" and an upgrade, then
// the same connection over the carried TLS stream. With --quic-listen a QUIC listener (UDP) serves
// the same session on the client's stream.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "testserver/credentials.h"
#include "testserver/options.h"
#include "transport/quic_connection.h"

namespace zav::testserver {

class Connection;

// Everything a connection needs, fixed for the whole run and shared read-only by all threads.
struct ServerConfig {
  ServerOptions options;
  CredentialStore credentials;
  std::optional<std::string> policy_json;
};

// The largest --policy-file served: more than a client accepts, so that tests can cross its limit.
inline constexpr std::size_t MAX_POLICY_FILE_LEN = 512 * 1024;

// Reads the --policy-file (if any) and the credentials file into a config.
Result<std::shared_ptr<const ServerConfig>, std::string> load_server_config(ServerOptions options);

class Server {
 public:
  // Builds the TLS context and binds the listener; nothing is accepted before start(). The listeners
  // run on `io`; with more than one of `loops` (single-threaded event loops, io's executor first)
  // connections and target sockets are spread over them, else everything runs on strands of io.
  static Result<std::unique_ptr<Server>, std::string> create(boost::asio::io_context& io,
                                                             std::shared_ptr<const ServerConfig> config,
                                                             std::vector<boost::asio::any_io_executor> loops = {});
  // Destroy only while the io_context is not running (after stop() and the context has drained,
  // or before it runs at all).
  ~Server();

  // The bound address; with port 0 in --listen, the ephemeral port the system chose.
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // The web tunnel front's bound address, with --web-tunnel-listen.
  std::optional<boost::asio::ip::tcp::endpoint> web_tunnel_endpoint() const;
  // The QUIC listener's bound address, with --quic-listen.
  std::optional<boost::asio::ip::udp::endpoint> quic_endpoint() const;
  void start();
  // Stops accepting and ends every connection. Safe from any thread; idempotent.
  void stop();

 private:
  Server(boost::asio::io_context& io, std::shared_ptr<const ServerConfig> config, boost::asio::ssl::context tls,
         std::vector<boost::asio::any_io_executor> loops);
  // Every loop but the one at `index` (all of them when there is only one), for target relays.
  std::vector<boost::asio::any_io_executor> relay_loops_besides(std::size_t index) const;
  // Accepts on `acceptor`; with `web_front_tls` each connection is first upgraded as the HTTPS front.
  boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                           boost::asio::ssl::context* web_front_tls);
  void close_acceptors();
  Result<void, std::string> listen_quic(const boost::asio::ip::tcp::endpoint& endpoint);
  void track(std::shared_ptr<Connection> connection);
  static boost::asio::awaitable<void> swallow_datagrams(std::shared_ptr<boost::asio::ip::udp::socket> socket);

  boost::asio::io_context& io_;
  std::vector<boost::asio::any_io_executor> loops_;  // empty: one loop, io's strands
  std::size_t next_loop_ = 0;  // the next accepted connection's loop (used on the acceptors' strand)
  std::shared_ptr<const ServerConfig> config_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::context> web_tls_;
  std::optional<boost::asio::ip::tcp::acceptor> web_acceptor_;
  std::shared_ptr<transport::QuicListener> quic_listener_;
  std::shared_ptr<boost::asio::ip::udp::socket> silent_quic_;  // --fault quic-silent
  std::mutex mutex_;  // guards connections_ and stopped_
  std::list<std::weak_ptr<Connection>> connections_;
  bool stopped_ = false;
};

// The whole program behind main(): options, files, listener, threads, signals. Returns the exit
// code (0 after a stop by SIGINT/SIGTERM, 2 for a bad command line or unreadable file).
int run_testserver(int argc, char** argv);

}  // namespace zav::testserver
